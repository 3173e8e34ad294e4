// filmpost: the spooler. With --headless it runs without any window; otherwise
// it shows its tray icon and settings window when it was built with them.
#include <cstdio>

#include "filmpost/core/headless.h"

#ifdef FILMPOST_HAS_WINDOW
#include "filmpost/ui/main_window.h"
#endif

int main(int argc, char** argv) {
    filmpost::BlockStopSignals();
    bool headless = false, bad = false;
    const filmpost::RunOptions options = filmpost::OptionsFrom(argc, argv, &headless, &bad);
    if (bad) {
        std::fprintf(stderr, "usage: filmpost [--headless [--tick MS]] [--config FILE]\n");
        return 2;
    }
    if (headless) return filmpost::RunHeadless(options);
    filmpost::UnblockStopSignals();
#ifdef FILMPOST_HAS_WINDOW
    return filmpost::RunWindowProgram(argc, argv, options.config, options.baseFolder, options.lockPath);
#else
    std::fprintf(stderr, "filmpost: built without its window; run it with --headless\n");
    return 2;
#endif
}

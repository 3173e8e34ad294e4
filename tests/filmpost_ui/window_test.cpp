// The window on Qt's offscreen platform: the checks of the pages in their
// order with their messages, Apply/OK/Cancel, the C-Echo buttons against a
// real mwscp and a dead port, and the log page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "filmpost/ui/main_window.h"
#include "library_guard.h"
#include "storage_peers.h"

using namespace filmpost;

// The system's font library keeps a cache for the life of the process; it is
// not ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// One QApplication serves the whole process. It is made on the first call and never deleted, and
// argc and argv are static because Qt keeps using them for the application's lifetime. The
// platform variable is set before construction, which is when Qt picks the platform plugin.
QApplication& App() {
    static int argc = 1;
    static char name[] = "filmpost_ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The library's print priority as a level (0 low, 1 medium, 2 high).
int PrintPriorityLevel() {
    const std::string text = SetPrintPrio(-1);
    // The texts compared carry a trailing space; any other text counts as high.
    return text == "LOW " ? 0 : text == "MED " ? 1 : 2;
}

// A message box the window asked for, recorded instead of shown.
struct Box {
    QMessageBox::Icon icon;
    QString caption, text;
};

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        App();
        // The print priority is library state that outlives a case, so it is saved here and
        // restored in TearDown.
        priority = PrintPriorityLevel();
        send = t.String() + "/send/";
        failed = t.String() + "/failed/";
        MakeFolders(send);
        MakeFolders(failed);
        // The ini is written before the spooler loads it, with the log file and the two folders
        // pointing into this case's temporary folder, both folders already made.
        std::ofstream(t.String() + "/filmpost.ini") << "[Local Setting]\nPort=0\nCommLog=" << t.String() << "/commlog.txt\n"
                                                    << "[Send Settings]\nImage Path=" << send << "\nFail Path=" << failed << "\n";
        // A manual clock keeps the dates and times in log lines predictable for the echo test.
        spooler = std::make_unique<Spooler>(t.String() + "/filmpost.ini", t.String() + "/base", clock);
        spooler->Start();
        window = std::make_unique<MainWindow>(*spooler);
        // A shown box would be modal and block the test, so boxes are only recorded.
        window->showBox = [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
            boxes.push_back({icon, caption, text});
        };
        // The page is shown before the form is filled, because showing refills the controls from
        // the settings and would overwrite these values.
        window->ShowPage(MainWindow::kLocalPage);
        // A complete form: every check passes.
        window->LocalPort->setText(QString::number(testnet::FreePort()));
        for (QLineEdit* e : {window->ImgSrvAET, window->PrnSrvAET}) e->setText("SERVER");
        for (QLineEdit* e : {window->ImgSrvAddr, window->PrnSrvAddr}) e->setText("127.0.0.1");
    }
    void TearDown() override {
        // The window goes before the spooler it was built on. StopListen then closes any listener
        // an Apply opened, before the priority is put back.
        window.reset();
        spooler.reset();
        StopListen();
        SetPrintPrio(priority);
    }

    testenv::FreshLibrary library;
    testenv::TempFolder t{"fp-ui"};
    ManualClock clock{std::chrono::system_clock::now()};
    std::string send, failed;
    std::unique_ptr<Spooler> spooler;
    std::unique_ptr<MainWindow> window;
    std::vector<Box> boxes;
    int priority = 1;
};

}  // namespace

TEST_F(WindowTest, TheChainStopsAtTheFirstFailedCheckWithItsMessage) {
    struct Row {
        std::function<void(MainWindow&)> change;
        int page;
        std::function<QWidget*(MainWindow&)> focus;
        QString message;
    };
    // The rows follow the order of the checks. Each row breaks one field while every other field
    // holds a value that passes, so Apply must stop at that field: it shows that field's page,
    // focuses it, and shows the message box only when the row has a text.
    const std::vector<Row> rows = {
        {[](MainWindow& w) { w.LocalAET->setText(" "); }, MainWindow::kLocalPage, [](MainWindow& w) { return w.LocalAET; }, ""},
        {[](MainWindow& w) { w.ImgSrvPort->setText("0"); }, MainWindow::kSendPage, [](MainWindow& w) { return w.ImgSrvPort; }, ""},
        {[](MainWindow& w) { w.SendImgPath->setText("/no/such/folder/"); }, MainWindow::kSendPage,
         [](MainWindow& w) { return w.SendImgPath; }, "Send image path does not exist."},
        {[](MainWindow& w) { w.SendFailPath->setText(w.SendImgPath->text()); }, MainWindow::kSendPage,
         [](MainWindow& w) { return w.SendFailPath; }, "Send failed path cannot be same as image path."},
        {[](MainWindow& w) { w.PrnTimeOut->setText("700"); }, MainWindow::kPrintPage, [](MainWindow& w) { return w.PrnTimeOut; }, ""},
        {[](MainWindow& w) { w.PrnSrvPDU->setText("65"); }, MainWindow::kPrintPage, [](MainWindow& w) { return w.PrnSrvPDU; }, ""},
        {[](MainWindow& w) { w.PrintImgPath->setText("/no/such/folder/"); }, MainWindow::kPrintPage,
         [](MainWindow& w) { return w.PrintImgPath; }, "Print image path does not exist."},
        {[](MainWindow& w) { w.PrintFailPath->setText(w.PrintImgPath->text()); }, MainWindow::kPrintPage,
         [](MainWindow& w) { return w.PrintFailPath; }, "Print failed path cannot be same as image path."},
        {[](MainWindow& w) {
             w.PrintFailBox->setChecked(true);
             w.PrintFailMax->setText("3");
         },
         MainWindow::kPrintPage, [](MainWindow& w) { return w.PrintFailMax; }, ""},
        {[](MainWindow& w) { w.PrintFailPath->setText("/no/such/folder/"); }, MainWindow::kPrintPage,
         [](MainWindow& w) { return w.PrintFailPath; }, "Print failed path doesnot exist."},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Moving to another page first proves that Apply itself switches to the failing page.
        window->ShowPage(MainWindow::kAboutPage);
        // The texts are saved so that each row's change can be undone, leaving the next row with
        // only its own failure.
        const QString aet = window->LocalAET->text();
        const QString port = window->ImgSrvPort->text(), image = window->SendImgPath->text(), fail = window->SendFailPath->text();
        const QString timeout = window->PrnTimeOut->text(), pfail = window->PrintFailPath->text();
        const QString pdu = window->PrnSrvPDU->text(), pimage = window->PrintImgPath->text();
        rows[i].change(*window);
        boxes.clear();
        QTest::mouseClick(window->ApplyBtn, Qt::LeftButton);
        EXPECT_EQ(window->Pages()->currentIndex(), rows[i].page);
        EXPECT_EQ(window->focusWidget(), rows[i].focus(*window));
        if (rows[i].message.isEmpty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].caption, "Error");
            EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
            // The texts must match character for character.
            EXPECT_EQ(boxes[0].text, rows[i].message);
        }
        window->LocalAET->setText(aet);
        window->ImgSrvPort->setText(port);
        window->SendImgPath->setText(image);
        window->SendFailPath->setText(fail);
        window->PrnTimeOut->setText(timeout);
        window->PrintFailPath->setText(pfail);
        window->PrnSrvPDU->setText(pdu);
        window->PrintImgPath->setText(pimage);
        // The limit box is not among the saved texts, so it is unchecked here explicitly.
        window->PrintFailBox->setChecked(false);
    }
}

TEST_F(WindowTest, OkAppliesAndHidesCancelHidesWithoutApplying) {
    window->ImgSrvAET->setText("ARCHIVE");
    // Cancel hides the window and drops the typed title, so the settings keep the default
    // "DICOM_SERVER".
    QTest::mouseClick(window->CancelBtn, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_STREQ(spooler->Current().send.server.title, "DICOM_SERVER");
    // Showing again refills the controls from the settings.
    window->ShowPage(-1);
    EXPECT_EQ(window->ImgSrvAET->text(), "DICOM_SERVER");
    window->ImgSrvAET->setText("ARCHIVE");
    // The refill replaced the addresses and port that SetUp typed, so they are set again for the
    // checks to pass.
    window->ImgSrvAddr->setText("127.0.0.1");
    window->PrnSrvAddr->setText("127.0.0.1");
    window->LocalPort->setText(QString::number(testnet::FreePort()));
    QTest::mouseClick(window->OkBtn, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_STREQ(spooler->Current().send.server.title, "ARCHIVE");
    // OK writes the ini as well as applying the settings.
    EXPECT_NE(testenv::ReadWholeFile(t.String() + "/filmpost.ini").find("AE=ARCHIVE"), std::string::npos);
}

// The thirteen number fields: ten edits that take digits only up to their
// length, and three up-downs in their ranges.
TEST_F(WindowTest, DigitFieldsTakeDigitsOnly) {
    struct Edit {
        QLineEdit* field;
        int maxLength;
    };
    // Typing "1a2-3 4.5x6" must leave only the digits, cut to the field's length: a length of 2
    // gives "12" and a length of 5 gives "12345".
    const std::vector<Edit> edits{{window->LocalPort, 5},  {window->MaxCommLog, 5}, {window->ImgSrvPort, 5}, {window->ImgSrvPDU, 2},
                                  {window->ImgTimeOut, 3}, {window->SendFailMax, 4}, {window->PrnSrvPort, 5}, {window->PrnSrvPDU, 2},
                                  {window->PrnTimeOut, 3}, {window->PrintFailMax, 4}};
    for (size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        const Edit& row = edits[i];
        // Some of these fields start disabled (PrintFailMax does until its box is checked), and
        // keys typed into a disabled edit are lost.
        row.field->setEnabled(true);
        row.field->clear();
        QTest::keyClicks(row.field, "1a2-3 4.5x6");
        EXPECT_EQ(row.field->text().toStdString(), std::string("123456").substr(0, static_cast<size_t>(row.maxLength)));
        EXPECT_EQ(row.field->maxLength(), row.maxLength);
    }
    struct UpDown {
        QSpinBox* box;
        int minimum, maximum;
    };
    for (const UpDown& row : {UpDown{window->SendRetry, 0, 9}, UpDown{window->PrintRetry, 0, 9}, UpDown{window->PrintCopy, 1, 9}}) {
        EXPECT_EQ(row.box->minimum(), row.minimum);
        EXPECT_EQ(row.box->maximum(), row.maximum);
    }
}

TEST_F(WindowTest, EchoButtonsShowTheResultAndLogIt) {
    const int port = testnet::FreePort();
    // A real mwscp listens on one free port; the failing row uses another free port where nothing
    // listens.
    storetest::Peer scp({std::string(MW_BIN_DIR) + "/mwscp", "-aet", "MWSCP", std::to_string(port)}, port);
    ASSERT_TRUE(scp.Listening());
    struct Row {
        int port;
        QMessageBox::Icon icon;
        QString text;
        const char* outcome;
    };
    for (const bool send : {true, false})
    for (const Row& row : {Row{port, QMessageBox::Information, "Echo Success!", "Success"},
                           Row{testnet::FreePort(), QMessageBox::Warning, "Cannot connect to server.", "Failed"}}) {
        SCOPED_TRACE(send ? "send page" : "print page");
        window->Pages()->setCurrentIndex(send ? MainWindow::kSendPage : MainWindow::kPrintPage);
        (send ? window->ImgSrvAET : window->PrnSrvAET)->setText("MWSCP");
        (send ? window->ImgSrvPort : window->PrnSrvPort)->setText(QString::number(row.port));
        boxes.clear();
        // The spy is made before the click, so a signal emitted during the click is not missed;
        // wait allows up to thirty seconds.
        QSignalSpy shown(window.get(), &MainWindow::echoShown);
        QTest::mouseClick(send ? window->EchoSendAEBtn : window->EchoPrnAEBtn, Qt::LeftButton);
        ASSERT_TRUE(shown.wait(30000));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, row.text);
        EXPECT_EQ(boxes[0].icon, row.icon);
        EXPECT_EQ(boxes[0].caption, kAppTitle);
        // The manual clock makes the date and time known. The file name column is empty for an
        // echo, and the line must end in CRLF.
        const std::string line = spooler->Log().DateText(clock.Now()) + ", " + spooler->Log().TimeText(clock.Now()) + ", , MWSCP, " +
                                 row.outcome + "\r\n";
        EXPECT_NE(testenv::ReadWholeFile(t.String() + "/commlog.txt").find(line), std::string::npos);
    }
}

TEST_F(WindowTest, TheLogPageShowsTheLinesInFiveColumns) {
    // The first line is written through FileLine; the second is a raw line with seven fields, of
    // which the page keeps the first five, so column 4 of that row shows "v".
    spooler->Log().FileLine("a.dcm", "SERVER", true);
    spooler->Log().Append("x, y, z, w, v, extra, more");
    window->ShowPage(MainWindow::kLogPage);
    QAbstractItemModel* model = window->ListView->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Filename");
    EXPECT_EQ(model->index(0, 2).data().toString(), "a.dcm");
    EXPECT_EQ(model->index(0, 4).data().toString(), "Success");
    EXPECT_EQ(model->index(1, 4).data().toString(), "v");
    // The log file name on the page comes from the ini's CommLog.
    EXPECT_EQ(window->LogFileName->text().toStdString(), t.String() + "/commlog.txt");
}

TEST_F(WindowTest, TheCloseBoxAsksFirst) {
    bool asked = false;
    // An askExit that answers false must keep the window open.
    window->askExit = [&] {
        asked = true;
        return false;
    };
    window->close();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(window->isVisible());
}

// With FILMPOST_SCREENSHOTS set to a folder, the send and print pages are
// saved there as pictures (how the README's pictures are made); the checks
// hold either way.
TEST_F(WindowTest, TheServerPagesRender) {
    window->ImgSrvAET->setText("ARCHIVE");
    window->ImgSrvPort->setText("11112");
    window->PrnSrvAET->setText("PRINTSCP");
    window->PrnSrvPort->setText("10400");
    // The folders as an installed program has them, not this test's.
    const QString base = "/home/user/.local/share/filmpost/";
    window->SendImgPath->setText(base + "SendImages/");
    window->SendFailPath->setText(base + "SendFailed/");
    window->PrintImgPath->setText(base + "PrintImages/");
    window->PrintFailPath->setText(base + "PrintFailed/");
    const std::pair<int, const char*> pages[] = {{MainWindow::kSendPage, "filmpost-send-settings.png"},
                                                 {MainWindow::kPrintPage, "filmpost-print-settings.png"}};
    for (const auto& [page, name] : pages) {
        SCOPED_TRACE(name);
        window->ShowPage(page);
        const QPixmap picture = window->grab();
        // The grab must have a fixed size, whether or not screenshots are saved.
        EXPECT_EQ(picture.size(), QSize(408, 484));
        if (const char* folder = std::getenv("FILMPOST_SCREENSHOTS")) {
            EXPECT_TRUE(picture.save(QString(folder) + "/" + name));
        }
    }
}

TEST_F(WindowTest, ThePrintPageAppliesItsListsAndPriority) {
    window->ShowPage(MainWindow::kPrintPage);
    // What the settings gave: printer defaults, BILINEAR, first frame, HIGH.
    EXPECT_EQ(window->FilmDestBox->currentText(), "Printer Default");
    EXPECT_EQ(window->MagnifyTypeBox->currentText(), "BILINEAR");
    EXPECT_EQ(window->FilmOrientBox->currentText(), "PORTRAIT");
    EXPECT_EQ(window->PriorityBox->currentText(), "HIGH");
    EXPECT_TRUE(window->FirstFrameBtn->isChecked());
    EXPECT_FALSE(window->PrintFailMax->isEnabled());
    window->PrintFailBox->setChecked(true);
    EXPECT_TRUE(window->PrintFailMax->isEnabled());
    window->PrintFailMax->setText("64");
    window->MedTypeBox->setCurrentText("PAPER");
    window->FilmOrientBox->setCurrentText("LANDSCAPE");
    window->FilmSizeBox->setCurrentText("14INX17IN");
    window->BorderDenBox->setCurrentText("WHITE");
    // "Printer Default" in either list is stored as an empty text, as the filmDestination and
    // magnification checks below show.
    window->MagnifyTypeBox->setCurrentText("Printer Default");
    window->PriorityBox->setCurrentText("LOW");
    window->PrintCopy->setValue(3);
    window->ConfigInfo->setText("gamma 2.2");
    window->MiddleFrameBtn->setChecked(true);
    // The field's 61 is kept as-is in the ini, while the applied timeoutMinutes comes out as 2.
    window->PrnTimeOut->setText("61");
    window->PrintRetry->setValue(5);
    QTest::mouseClick(window->ApplyBtn, Qt::LeftButton);
    // The message is streamed only when the assertion fails, that is when boxes holds at least one
    // box, so boxes[0] exists.
    ASSERT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    const PrintOptions& o = spooler->Current().printOptions;
    EXPECT_EQ(o.mediumType, "PAPER");
    EXPECT_EQ(o.filmDestination, "");
    EXPECT_EQ(o.filmOrientation, "LANDSCAPE");
    EXPECT_EQ(o.filmSize, "14INX17IN");
    EXPECT_EQ(o.borderDensity, "WHITE");
    // The empty density was not touched, so it keeps its default.
    EXPECT_EQ(o.emptyDensity, "BLACK");
    EXPECT_EQ(o.magnification, "");
    EXPECT_EQ(o.copies, "3");
    EXPECT_EQ(o.configInfo, "gamma 2.2");
    EXPECT_EQ(o.multiFrame, 1);
    EXPECT_EQ(o.timeoutMinutes, 2);
    EXPECT_EQ(spooler->Current().print.retry, 5);
    EXPECT_EQ(spooler->Current().print.maxFailedMb, 64);
    EXPECT_EQ(std::string(SetPrintPrio(-1)), "LOW ");
    const std::string ini = testenv::ReadWholeFile(t.String() + "/filmpost.ini");
    // The keys must match the ini exactly as written here, including their spelling.
    for (const char* line : {"Magnification Type=\n", "Border Density=1\n", "Empty Density=0\n", "Priority=0\n", "Multi-Frame=1\n",
                             "Copies=3\n", "Medium Type=PAPER\n", "Film Destination=\n", "Config Infomation=gamma 2.2\n", "Timeout=61\n",
                             "LimitFailSize=1\n", "MaxFailSize=64\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line;
    // After a restart the empty magnification reads back as BILINEAR.
    window.reset();
    // A restart follows the same order as TearDown, so the new spooler starts with no listener
    // left from the old one.
    spooler.reset();
    StopListen();
    spooler = std::make_unique<Spooler>(t.String() + "/filmpost.ini", t.String() + "/base", clock);
    spooler->Start();
    window = std::make_unique<MainWindow>(*spooler);
    window->ShowPage(MainWindow::kPrintPage);
    // The empty magnification reads back as BILINEAR, while the other choices read back as they
    // were applied.
    EXPECT_EQ(window->MagnifyTypeBox->currentText(), "BILINEAR");
    EXPECT_EQ(window->MedTypeBox->currentText(), "PAPER");
    EXPECT_EQ(window->PriorityBox->currentText(), "LOW");
    EXPECT_TRUE(window->MiddleFrameBtn->isChecked());
    EXPECT_EQ(window->PrnTimeOut->text(), "61");
    EXPECT_TRUE(window->PrintFailMax->isEnabled());
}

TEST_F(WindowTest, TheTrayCarriesTheTitleAndItsMenu) {
    QSystemTrayIcon* tray = window->Tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), kAppTitle);
    ASSERT_NE(tray->contextMenu(), nullptr);
    const QList<QAction*> actions = tray->contextMenu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "&Exit Program");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Communications &Log");
    EXPECT_EQ(actions[3]->text(), "&DICOM Configuration");
    struct Row {
        std::function<void()> act;
        int page;
    };
    const std::vector<Row> rows = {
        {[&] { actions[2]->trigger(); }, MainWindow::kLogPage},
        {[&] { actions[3]->trigger(); }, MainWindow::kLocalPage},
        // A double click shows the page last active.
        {[&] {
             window->Pages()->setCurrentIndex(MainWindow::kPrintPage);
             // The tray's signal is emitted directly to stand for a double click.
             emit tray->activated(QSystemTrayIcon::DoubleClick);
         },
         MainWindow::kPrintPage},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Cancel hides the window first, so each action has to show it again itself.
        QTest::mouseClick(window->CancelBtn, Qt::LeftButton);
        ASSERT_FALSE(window->isVisible());
        rows[i].act();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->Pages()->currentIndex(), rows[i].page);
    }
    // "&Exit Program" ends the program without asking.
    bool asked = false, ended = false;
    // If askExit were called, asked would be set and the exit allowed, which is why asked must
    // stay false.
    window->askExit = [&] { return asked = true; };
    // The program's end is replaced, so the trigger does not end the test process.
    window->endProgram = [&] { ended = true; };
    actions[0]->trigger();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(asked);
}

TEST_F(WindowTest, TheWindowGoesAtTheFirstIdleMomentOnlyWhenAskedTo) {
    for (const bool hide : {true, false}) {
        SCOPED_TRACE(hide);
        window->hide();
        window->ShowAtStart(hide);
        // ShowAtStart shows the window on the local page at once; with hide set, it goes only once
        // the event loop runs.
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->Pages()->currentIndex(), MainWindow::kLocalPage);
        QApplication::processEvents();
        EXPECT_EQ(window->isVisible(), !hide);
    }
}

namespace {

// The ">>" button beside a field (they share a row).
QPushButton* ButtonBeside(QWidget* field) { return field->parentWidget()->findChild<QPushButton*>(); }

// Clicks `button` and lets `answer` deal with the file dialog it opens (Qt's
// own dialog: the offscreen platform has no native one); false when no dialog
// came, or when it was still open after ten seconds (it is then closed, so that
// a failing test does not hang).
bool ClickAndAnswer(QPushButton* button, const std::function<void(QFileDialog*)>& answer) {
    // The click does not return while the modal dialog runs its own event loop. The poll timer
    // fires inside that loop every 10 ms and answers the dialog once. Both timers are locals, so
    // they stop when the function returns.
    bool answered = false, stuck = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        // The flag makes the answer run only once, even if the dialog is still the active modal
        // widget on the next tick.
        if (dialog != nullptr && !answered) {
            answered = true;
            // The dialog leaves its name field alone while that field has the
            // focus, which it may or may not have by now: take it away so that
            // what the answer selects is what the dialog returns.
            if (QWidget* focused = dialog->focusWidget()) focused->clearFocus();
            answer(dialog);
        }
    });
    poll.start(10);
    // A timer object of this call (not a single shot) so that it cannot fire
    // into a later call once this one has returned.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&] {
        // Every open modal widget is closed in turn, nested ones included, and any one found marks
        // the call as stuck.
        while (QWidget* modal = QApplication::activeModalWidget()) {
            stuck = true;
            modal->close();
        }
    });
    rescue.start(10000);
    QTest::mouseClick(button, Qt::LeftButton);
    return answered && !stuck;
}

}  // namespace

// The four folder buttons put the folder chosen, with its trailing '/', into
// their field, and Cancel leaves it; the log file button and the log page's
// button take the file chosen, and the page then shows that file.
TEST_F(WindowTest, TheFolderAndFileButtonsTakeWhatIsChosen) {
    const std::string picked = t.String() + "/picked";
    MakeFolders(picked);
    for (QLineEdit* field : {window->SendImgPath, window->SendFailPath, window->PrintImgPath, window->PrintFailPath}) {
        field->setText("/before/");
        // Rejecting the dialog must leave the field's text unchanged.
        EXPECT_TRUE(ClickAndAnswer(ButtonBeside(field), [](QFileDialog* d) { d->reject(); }));
        EXPECT_EQ(field->text(), "/before/");
        EXPECT_TRUE(ClickAndAnswer(ButtonBeside(field), [&](QFileDialog* d) {
            d->selectFile(QString::fromStdString(picked));
            // The call goes through QDialog, where accept is public; being virtual, it still runs
            // the file dialog's own accept, which returns the selection.
            static_cast<QDialog*>(d)->accept();
        }));
        // The folder comes back with a '/' added at its end.
        EXPECT_EQ(field->text().toStdString(), picked + "/");
    }
    const std::string log = picked + "/other.txt";
    // Two lines in the log's own format, so the page can show them as rows after the file is
    // picked.
    std::ofstream(log) << "2026/01/02, 10:11:12, a.dcm, SCP, Success\r\n2026/01/02, 10:11:13, b.dcm, SCP, Failed\r\n";
    EXPECT_TRUE(ClickAndAnswer(ButtonBeside(window->CommLogFile), [&](QFileDialog* d) {
        d->selectFile(QString::fromStdString(log));
        static_cast<QDialog*>(d)->accept();
    }));
    EXPECT_EQ(window->CommLogFile->text().toStdString(), log);
    window->ShowPage(MainWindow::kLogPage);
    EXPECT_TRUE(ClickAndAnswer(ButtonBeside(window->LogFileName), [&](QFileDialog* d) {
        d->selectFile(QString::fromStdString(log));
        static_cast<QDialog*>(d)->accept();
    }));
    EXPECT_EQ(window->LogFileName->text().toStdString(), log);
    ASSERT_EQ(window->ListView->model()->rowCount(), 2);
    EXPECT_EQ(window->ListView->model()->index(1, 2).data().toString(), "b.dcm");
}

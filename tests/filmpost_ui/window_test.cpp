// The window on Qt's offscreen platform: the checks of the pages in their
// order with their messages, Apply/OK/Cancel, the C-Echo buttons against a
// real mwscp and a dead port, and the log page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "filmpost/ui/main_window.h"
#include "library_guard.h"
#include "storage_peers.h"

using namespace filmpost;

// The system's font library keeps a cache for the life of the process; it is
// not ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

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

struct Box {
    QMessageBox::Icon icon;
    QString caption, text;
};

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        App();
        send = t.String() + "/send/";
        failed = t.String() + "/failed/";
        MakeFolders(send);
        MakeFolders(failed);
        std::ofstream(t.String() + "/filmpost.ini") << "[Local Setting]\nPort=0\nCommLog=" << t.String() << "/commlog.txt\n"
                                                    << "[Send Settings]\nImage Path=" << send << "\nFail Path=" << failed << "\n";
        spooler = std::make_unique<Spooler>(t.String() + "/filmpost.ini", t.String() + "/base", clock);
        spooler->Start();
        window = std::make_unique<MainWindow>(*spooler);
        window->showBox = [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
            boxes.push_back({icon, caption, text});
        };
        window->ShowPage(MainWindow::kLocalPage);
        // A complete form: every check passes.
        window->LocalPort->setText(QString::number(testnet::FreePort()));
        for (QLineEdit* e : {window->ImgSrvAET, window->PrnSrvAET}) e->setText("SERVER");
        for (QLineEdit* e : {window->ImgSrvAddr, window->PrnSrvAddr}) e->setText("127.0.0.1");
    }
    void TearDown() override {
        window.reset();
        spooler.reset();
        StopListen();
    }

    testenv::FreshLibrary library;
    testenv::TempFolder t{"fp-ui"};
    ManualClock clock{std::chrono::system_clock::now()};
    std::string send, failed;
    std::unique_ptr<Spooler> spooler;
    std::unique_ptr<MainWindow> window;
    std::vector<Box> boxes;
};

}  // namespace

TEST_F(WindowTest, TheChainStopsAtTheFirstFailedCheckWithItsMessage) {
    struct Row {
        std::function<void(MainWindow&)> change;
        int page;
        std::function<QWidget*(MainWindow&)> focus;
        QString message;
    };
    const std::vector<Row> rows = {
        {[](MainWindow& w) { w.LocalAET->setText(" "); }, MainWindow::kLocalPage, [](MainWindow& w) { return w.LocalAET; }, ""},
        {[](MainWindow& w) { w.ImgSrvPort->setText("0"); }, MainWindow::kSendPage, [](MainWindow& w) { return w.ImgSrvPort; }, ""},
        {[](MainWindow& w) { w.SendImgPath->setText("/no/such/folder/"); }, MainWindow::kSendPage,
         [](MainWindow& w) { return w.SendImgPath; }, "Send image path does not exist."},
        {[](MainWindow& w) { w.SendFailPath->setText(w.SendImgPath->text()); }, MainWindow::kSendPage,
         [](MainWindow& w) { return w.SendFailPath; }, "Send failed path cannot be same as image path."},
        {[](MainWindow& w) { w.PrnTimeOut->setText("700"); }, MainWindow::kPrintPage, [](MainWindow& w) { return w.PrnTimeOut; }, ""},
        {[](MainWindow& w) { w.PrintFailPath->setText("/no/such/folder/"); }, MainWindow::kPrintPage,
         [](MainWindow& w) { return w.PrintFailPath; }, "Print failed path doesnot exist."},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        window->ShowPage(MainWindow::kAboutPage);
        const QString aet = window->LocalAET->text();
        const QString port = window->ImgSrvPort->text(), image = window->SendImgPath->text(), fail = window->SendFailPath->text();
        const QString timeout = window->PrnTimeOut->text(), pfail = window->PrintFailPath->text();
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
            EXPECT_EQ(boxes[0].text, rows[i].message);
        }
        window->LocalAET->setText(aet);
        window->ImgSrvPort->setText(port);
        window->SendImgPath->setText(image);
        window->SendFailPath->setText(fail);
        window->PrnTimeOut->setText(timeout);
        window->PrintFailPath->setText(pfail);
    }
}

TEST_F(WindowTest, OkAppliesAndHidesCancelHidesWithoutApplying) {
    window->ImgSrvAET->setText("ARCHIVE");
    QTest::mouseClick(window->CancelBtn, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_STREQ(spooler->Current().send.server.title, "DICOM_SERVER");
    // Showing again refills the controls from the settings.
    window->ShowPage(-1);
    EXPECT_EQ(window->ImgSrvAET->text(), "DICOM_SERVER");
    window->ImgSrvAET->setText("ARCHIVE");
    window->ImgSrvAddr->setText("127.0.0.1");
    window->PrnSrvAddr->setText("127.0.0.1");
    window->LocalPort->setText(QString::number(testnet::FreePort()));
    QTest::mouseClick(window->OkBtn, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_STREQ(spooler->Current().send.server.title, "ARCHIVE");
    EXPECT_NE(testenv::ReadWholeFile(t.String() + "/filmpost.ini").find("AE=ARCHIVE"), std::string::npos);
}

TEST_F(WindowTest, DigitFieldsTakeDigitsOnly) {
    window->ImgSrvPort->clear();
    QTest::keyClicks(window->ImgSrvPort, "1a2-3");
    EXPECT_EQ(window->ImgSrvPort->text(), "123");
    EXPECT_EQ(window->ImgSrvPort->maxLength(), 5);
    EXPECT_EQ(window->ImgSrvPDU->maxLength(), 2);
    EXPECT_EQ(window->SendRetry->maximum(), 9);
    EXPECT_EQ(window->PrintCopy->minimum(), 1);
}

TEST_F(WindowTest, EchoButtonsShowTheResultAndLogIt) {
    const int port = testnet::FreePort();
    storetest::Peer scp({std::string(MW_BIN_DIR) + "/mwscp", "-aet", "MWSCP", std::to_string(port)}, port);
    ASSERT_TRUE(scp.Listening());
    struct Row {
        int port;
        QMessageBox::Icon icon;
        QString text;
        const char* outcome;
    };
    for (const Row& row : {Row{port, QMessageBox::Information, "Echo Success!", "Success"},
                           Row{testnet::FreePort(), QMessageBox::Warning, "Cannot connect to server.", "Failed"}}) {
        window->Pages()->setCurrentIndex(MainWindow::kSendPage);
        window->ImgSrvAET->setText("MWSCP");
        window->ImgSrvPort->setText(QString::number(row.port));
        boxes.clear();
        QSignalSpy shown(window.get(), &MainWindow::echoShown);
        QTest::mouseClick(window->EchoSendAEBtn, Qt::LeftButton);
        ASSERT_TRUE(shown.wait(30000));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, row.text);
        EXPECT_EQ(boxes[0].icon, row.icon);
        EXPECT_EQ(boxes[0].caption, kAppTitle);
        const std::string line = spooler->Log().DateText(clock.Now()) + ", " + spooler->Log().TimeText(clock.Now()) + ", , MWSCP, " +
                                 row.outcome + "\r\n";
        EXPECT_NE(testenv::ReadWholeFile(t.String() + "/commlog.txt").find(line), std::string::npos);
    }
}

TEST_F(WindowTest, TheLogPageShowsTheLinesInFiveColumns) {
    spooler->Log().FileLine("a.dcm", "SERVER", true);
    spooler->Log().Append("x, y, z, w, v, extra, more");
    window->ShowPage(MainWindow::kLogPage);
    QAbstractItemModel* model = window->ListView->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Filename");
    EXPECT_EQ(model->index(0, 2).data().toString(), "a.dcm");
    EXPECT_EQ(model->index(0, 4).data().toString(), "Success");
    EXPECT_EQ(model->index(1, 4).data().toString(), "v");
    EXPECT_EQ(window->LogFileName->text().toStdString(), t.String() + "/commlog.txt");
}

TEST_F(WindowTest, TheCloseBoxAsksFirst) {
    bool asked = false;
    window->askExit = [&] {
        asked = true;
        return false;
    };
    window->close();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(window->isVisible());
}

// With FILMPOST_SCREENSHOT set, the send page is saved there as a picture
// (how the README's picture is made); the check holds either way.
TEST_F(WindowTest, TheSendPageRenders) {
    window->ImgSrvAET->setText("ARCHIVE");
    window->ImgSrvPort->setText("11112");
    window->ShowPage(MainWindow::kSendPage);
    const QPixmap picture = window->grab();
    EXPECT_EQ(picture.size(), QSize(408, 484));
    if (const char* path = std::getenv("FILMPOST_SCREENSHOT")) {
        EXPECT_TRUE(picture.save(path));
    }
}

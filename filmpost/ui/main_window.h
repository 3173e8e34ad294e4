// The window "DICOM Configuration" with its five pages, and the tray icon with
// its menu. The settings, the queue and the log are the core's; this only
// shows them, checks and applies the pages, runs C-ECHO against the servers
// and drives the spool timer.
#pragma once

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "filmpost/core/spooler.h"

namespace filmpost {

inline constexpr char kAppTitle[] = "Velorin Utility";

// The lines of the shown log file, handed to the list row by row.
class LogModel : public QAbstractTableModel {
public:
    void Load(const std::string& path);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<std::string> lines_;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(Spooler& spooler);
    ~MainWindow() override;

    // How message boxes are shown; tests put their own recorder here.
    std::function<void(QMessageBox::Icon icon, const QString& caption, const QString& text)> showBox;
    // The answer to "Exit programs?"; tests answer it themselves.
    std::function<bool()> askExit;
    // How the program ends ("&Exit Program", or "Yes" to the close question).
    std::function<void()> endProgram;

    // Page indexes.
    enum { kLocalPage, kSendPage, kPrintPage, kLogPage, kAboutPage };
    QTabWidget* Pages() const { return pages_; }
    // The tray icon and its menu; the icon shows where the desktop has a tray.
    QSystemTrayIcon* Tray() const { return tray_; }

    // The controls, by the names the settings know them by.
    QLineEdit *LocalAET, *LocalPort, *CommLogFile, *MaxCommLog;
    QCheckBox* MaxLogBox;
    QLineEdit *ImgSrvAET, *ImgSrvAddr, *ImgSrvPort, *ImgSrvPDU, *ImgTimeOut, *SendImgPath, *SendFailPath, *SendFailMax;
    QSpinBox* SendRetry;
    QCheckBox* SendFailBox;
    QPushButton* EchoSendAEBtn;
    QLineEdit *PrnSrvAET, *PrnSrvAddr, *PrnSrvPort, *PrnSrvPDU, *PrnTimeOut, *PrintImgPath, *PrintFailPath, *PrintFailMax, *ConfigInfo;
    QSpinBox *PrintRetry, *PrintCopy;
    QCheckBox* PrintFailBox;
    QPushButton* EchoPrnAEBtn;
    QComboBox *FilmDestBox, *MedTypeBox, *FilmOrientBox, *FilmSizeBox, *BorderDenBox, *MagnifyTypeBox, *EmptyDenBox, *PriorityBox;
    QRadioButton *FirstFrameBtn, *MiddleFrameBtn, *LastFrameBtn;
    QLineEdit* LogFileName;
    QTableView* ListView;
    QPushButton *OkBtn, *CancelBtn, *ApplyBtn, *HelpBtn;

    // Fills the controls from the current settings (each time the window is shown).
    void FillControls();
    // The chain of "&Apply"; true when all three pages were applied.
    bool ApplyAll();
    // Shows the window on `page`, or on the page last active with -1.
    void ShowPage(int page);
    // The window as the program starts: shown on "Local Settings", and gone
    // at the first idle moment when `hideWhenIdle`.
    void ShowAtStart(bool hideWhenIdle);
    // Loads the file named in LogFileName into the list.
    void LoadLog();

signals:
    // One echo result shown (on the window's thread).
    void echoShown(QString text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* MakeLocalPage();
    QWidget* MakeSendPage();
    QWidget* MakePrintPage();
    QWidget* MakeLogPage();
    QWidget* MakeAboutPage();
    void MakeTray();
    void Echo(bool send);
    static void EchoEvent(SCUParam* param, void* context);
    void Refuse(const Verdict& verdict);
    QLineEdit* FieldWidget(const Verdict& verdict) const;
    LocalForm LocalFormOf() const;
    ServerForm ServerFormOf(bool send) const;
    PrintForm PrintFormOf() const;
    void PickFolder(QLineEdit* field);

    Spooler& spooler_;
    QTabWidget* pages_;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer timer_;
    LogModel logModel_;
};

// The program with its window and tray icon.
int RunWindowProgram(int argc, char** argv, const std::string& config, const std::string& baseFolder, const std::string& lockPath);

}  // namespace filmpost

/*
 * Builds the settings window over a Spooler. Its five tabs are filled from the spooler's current
 * settings each time the window shows, and are read back into forms that OK or Apply hand to the
 * spooler; a refusal switches to the page and field at fault. The window also owns the tray icon
 * and the 5-second spool timer that calls Tick, and turns the spooler's wake calls into a queued
 * Continue on its own thread. The C-ECHO buttons start an echo in the library, whose events are
 * logged and shown as boxes queued to the window. RunWindowProgram claims the single instance,
 * makes the folders, starts the spooler and runs the event loop.
 */
#include "filmpost/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <QVBoxLayout>

#include <fstream>

#include <medwire/medwire.h>

#include "filmpost/core/app_paths.h"
#include "filmpost/core/files.h"

namespace filmpost {

namespace {

// Conversions between std::string and QString, as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// A line edit capped at maxLength characters. With digits set, only 0-9 are accepted, the empty
// text included. The validator is parented to the edit, so it is destroyed along with it.
QLineEdit* Edit(int maxLength, bool digits, const QString& hint = QString()) {
    auto* e = new QLineEdit;
    e->setMaxLength(maxLength);
    if (digits) e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
    if (!hint.isEmpty()) e->setToolTip(hint);
    return e;
}

QPushButton* Browse() {
    auto* b = new QPushButton(">>");
    b->setFixedWidth(32);
    return b;
}

QLineEdit* ReadOnly() {
    auto* e = new QLineEdit;
    e->setReadOnly(true);
    return e;
}

// Entries are added in the order given, so an index is a position in this list; the priority box's
// index relies on this.
QComboBox* List(std::initializer_list<const char*> entries) {
    auto* c = new QComboBox;
    for (const char* e : entries) c->addItem(e);
    return c;
}

// Zero margins let a row of several widgets line up with the single fields of the form.
QWidget* Row(std::initializer_list<QWidget*> widgets) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    for (QWidget* x : widgets) h->addWidget(x);
    return w;
}

// The size field follows its check box: enabled with the window colour, or
// disabled with the button colour.
void Follow(QCheckBox* box, QLineEdit* field) {
    // Only a change of the box's state emits toggled, which is why FillControls emits it itself
    // after setting the box.
    QObject::connect(box, &QCheckBox::toggled, field, [field](bool on) {
        field->setEnabled(on);
        QPalette p = field->palette();
        p.setColor(QPalette::Base, on ? QApplication::palette().color(QPalette::Base) : QApplication::palette().color(QPalette::Button));
        field->setPalette(p);
    });
}

// Selects the entry equal to the text ("Printer Default" for an empty one when it is entry 0).
void Select(QComboBox* box, const std::string& text) {
    // findText gives -1 for a text not in the list, which leaves the box without a selection. An
    // empty text in a list whose first entry is not "Printer Default" ends the same way.
    if (text.empty() && box->itemText(0) == "Printer Default") box->setCurrentIndex(0);
    else box->setCurrentIndex(box->findText(Q(text)));
}

// The icon is painted at run time on a transparent 64 by 64 pixmap; the window, the tray and the
// About page all use it.
QIcon ProgramIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor("#1d3b5a"));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(6, 10, 52, 44, 5, 5);
    p.setBrush(QColor("#e8eef4"));
    p.drawRect(12, 16, 40, 32);
    p.setBrush(QColor("#4a7fb0"));
    const QPointF hills[] = {{18, 42}, {28, 26}, {36, 36}, {41, 30}, {48, 42}};
    p.drawPolygon(hills, 5);
    p.setBrush(QColor("#f2b632"));
    p.drawEllipse(QPointF(44, 23), 4, 4);
    return QIcon(pixmap);
}

}  // namespace

// ---- LogModel ----

void LogModel::Load(const std::string& path) {
    // The reset brackets the change so that attached views drop their old rows and read the new
    // ones.
    beginResetModel();
    lines_.clear();
    std::ifstream in(path, std::ios::binary);  // a shared, read-only look
    std::string line;
    // Binary mode keeps '\r', which is stripped by hand, so lines ending in CRLF or in LF read
    // alike. A file that cannot be opened leaves an empty table.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
    }
    endResetModel();
}

int LogModel::rowCount(const QModelIndex&) const { return static_cast<int>(lines_.size()); }
int LogModel::columnCount(const QModelIndex&) const { return 5; }

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || index.row() < 0 || static_cast<size_t>(index.row()) >= lines_.size()) return {};
    // LogRowCells splits the line into its cells, and the requested column's cell is shown.
    return Q(LogRowCells(lines_[index.row()])[index.column()]);
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const char* names[] = {"Date", "Time", "Filename", "Destination", "Status"};
    // Only horizontal display headers for sections 0 to 4 have names; every other request gets an
    // empty variant.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section > 4) return {};
    return QString(names[section]);
}

// ---- MainWindow ----

MainWindow::MainWindow(Spooler& spooler) : spooler_(spooler) {
    setWindowTitle("DICOM Configuration");
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(408, 484);
    // The message boxes, the exit question and the end of the program are reached only through
    // these three members.
    showBox = [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
        QMessageBox box(icon, caption, text, QMessageBox::Ok, this);
        box.exec();
    };
    askExit = [this] {
        return QMessageBox::question(this, kAppTitle, "Exit programs?", QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    endProgram = [] { QApplication::exit(0); };
    // The tabs must be added in this order. The kLocalPage, kSendPage, kPrintPage and kLogPage
    // indices used by ShowPage and Refuse are positions among them.
    pages_ = new QTabWidget;
    pages_->addTab(MakeLocalPage(), "Local Settings");
    pages_->addTab(MakeSendPage(), "Send Settings");
    pages_->addTab(MakePrintPage(), "Print Settings");
    pages_->addTab(MakeLogPage(), "Communications Log");
    pages_->addTab(MakeAboutPage(), "About");
    OkBtn = new QPushButton("&OK");
    CancelBtn = new QPushButton("&Cancel");
    ApplyBtn = new QPushButton("&Apply");
    HelpBtn = new QPushButton("&Help");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* b : {OkBtn, CancelBtn, ApplyBtn, HelpBtn}) buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    layout->addLayout(buttons);
    // OK hides the window only when every page applied. Cancel just hides it, and the next
    // showEvent refills the fields, so edits that were not applied are dropped.
    connect(OkBtn, &QPushButton::clicked, this, [this] {
        if (ApplyAll()) hide();
    });
    connect(ApplyBtn, &QPushButton::clicked, this, [this] { ApplyAll(); });
    connect(CancelBtn, &QPushButton::clicked, this, &QWidget::hide);
    // Switching to the log tab rereads the log file each time.
    connect(pages_, &QTabWidget::currentChanged, this, [this](int page) {
        if (page == kLogPage) LoadLog();
    });
    setWindowIcon(ProgramIcon());
    MakeTray();
    FillControls();
    // The spool timer runs whether the window shows or not.
    connect(&timer_, &QTimer::timeout, this, [this] { spooler_.Tick(); });
    // 5000 ms matches the tick that the queues' default patience assumes (two ticks, 10000 ms),
    // since SetTick is not called here.
    timer_.start(5000);
    // The wake arrives on the library's thread. The queued invokeMethod runs Continue later on the
    // window's thread, the same thread that runs Tick.
    spooler_.SetWake([this] { QMetaObject::invokeMethod(this, [this] { spooler_.Continue(); }, Qt::QueuedConnection); });
}

MainWindow::~MainWindow() {
    // The wake is cleared first, so the library cannot queue a call to this window while it is
    // being destroyed.
    spooler_.SetWake(nullptr);
    tray_->hide();
}

QWidget* MainWindow::MakeLocalPage() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    // The title takes at most 16 characters and the port at most five digits.
    LocalAET = Edit(16, false);
    LocalPort = Edit(5, true);
    CommLogFile = ReadOnly();
    auto* logBtn = Browse();
    MaxLogBox = new QCheckBox("Maximum size in kilobytes of communications log file ");
    MaxCommLog = Edit(5, true, "> 4 KB");
    Follow(MaxLogBox, MaxCommLog);
    form->addRow("Local AE Title", LocalAET);
    form->addRow("Port", LocalPort);
    form->addRow("Log File", Row({CommLogFile, logBtn}));
    form->addRow(MaxLogBox);
    form->addRow(Row({MaxCommLog, new QLabel("KB")}));
    connect(logBtn, &QPushButton::clicked, this, [this] {
        // The dialog opens on the current log file when it exists, else on the bare name. Choosing
        // an existing file asks no overwrite question, and a cancelled dialog leaves the field as
        // it was.
        const QString start = QFileInfo::exists(CommLogFile->text()) ? CommLogFile->text() : QString("commlog.txt");
        const QString name = QFileDialog::getSaveFileName(this, "Log File", start, "Text Files (*.txt)", nullptr,
                                                          QFileDialog::DontConfirmOverwrite);
        if (!name.isEmpty()) CommLogFile->setText(name);
    });
    return page;
}

QWidget* MainWindow::MakeSendPage() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    ImgSrvAET = Edit(16, false);
    ImgSrvAddr = Edit(64, false);
    ImgSrvPort = Edit(5, true);
    // The tooltips show the ranges; the edits themselves restrict only length and digits.
    ImgSrvPDU = Edit(2, true, "1KB -- 64KB");
    ImgTimeOut = Edit(3, true, "30s -- 600s");
    SendRetry = new QSpinBox;
    SendRetry->setRange(0, 9);
    EchoSendAEBtn = new QPushButton("C-Echo");
    SendImgPath = ReadOnly();
    SendFailPath = ReadOnly();
    auto* pathBtn = Browse();
    auto* failBtn = Browse();
    SendFailBox = new QCheckBox("Maximum size of \"Failed Path\"");
    SendFailMax = Edit(4, true, "16 -- 8192 MB");
    Follow(SendFailBox, SendFailMax);
    form->addRow("AE Title", ImgSrvAET);
    form->addRow("IP Addr.", ImgSrvAddr);
    form->addRow("Port", ImgSrvPort);
    form->addRow("PDU Size", Row({ImgSrvPDU, new QLabel("KB")}));
    form->addRow("Timeout", Row({ImgTimeOut, new QLabel("Sec")}));
    form->addRow("Retries", Row({SendRetry, EchoSendAEBtn}));
    form->addRow("Image Path:", Row({SendImgPath, pathBtn}));
    form->addRow("Failed Path:", Row({SendFailPath, failBtn}));
    form->addRow(SendFailBox);
    form->addRow(Row({SendFailMax, new QLabel("MB")}));
    connect(pathBtn, &QPushButton::clicked, this, [this] { PickFolder(SendImgPath); });
    connect(failBtn, &QPushButton::clicked, this, [this] { PickFolder(SendFailPath); });
    connect(EchoSendAEBtn, &QPushButton::clicked, this, [this] { Echo(true); });
    return page;
}

QWidget* MainWindow::MakePrintPage() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    PrnSrvAET = Edit(16, false);
    PrnSrvAddr = Edit(64, false);
    PrnSrvPort = Edit(5, true);
    PrnSrvPDU = Edit(2, true, "1KB -- 64KB");
    PrnTimeOut = Edit(3, true, "30s -- 600s");
    PrintRetry = new QSpinBox;
    PrintRetry->setRange(0, 9);
    PrintCopy = new QSpinBox;
    PrintCopy->setRange(1, 9);
    EchoPrnAEBtn = new QPushButton("C-Echo");
    PrintImgPath = ReadOnly();
    PrintFailPath = ReadOnly();
    auto* pathBtn = Browse();
    auto* failBtn = Browse();
    // The list texts are used as chosen: PrintFormOf reads currentText, and FillControls finds the
    // stored text again with Select.
    FilmDestBox = List({"Printer Default", "MAGAZINE", "PROCESSOR"});
    MedTypeBox = List({"Printer Default", "PAPER", "CLEAR FILM", "BLUE FILM"});
    FilmOrientBox = List({"PORTRAIT", "LANDSCAPE"});
    FilmSizeBox = List({"Printer Default", "8INX10IN", "10INX12IN", "10INX14IN", "11INX14IN", "14INX14IN", "14INX17IN", "24CMX24CM", "24CMX30CM"});
    BorderDenBox = List({"BLACK", "WHITE"});
    MagnifyTypeBox = List({"Printer Default", "REPLICATE", "BILINEAR", "CUBIC", "NONE"});
    EmptyDenBox = List({"BLACK", "WHITE"});
    PriorityBox = List({"LOW", "MED", "HIGH"});
    ConfigInfo = Edit(64, false);
    PrintFailBox = new QCheckBox("Maximum size of \"Failed Path\"");
    PrintFailMax = Edit(4, true, "16 -- 8192 MB");
    Follow(PrintFailBox, PrintFailMax);
    auto* frames = new QGroupBox("How to handle multi-frame images");
    FirstFrameBtn = new QRadioButton("Print first frame");
    MiddleFrameBtn = new QRadioButton("Print middle frame");
    LastFrameBtn = new QRadioButton("Print last frame");
    // The first frame is checked until FillControls sets the stored choice.
    FirstFrameBtn->setChecked(true);
    // The page holds twice the fields of the send page in the same window:
    // narrow server fields leave the width to the lists and their captions.
    auto* fl = new QGridLayout(frames);
    fl->setContentsMargins(6, 2, 6, 2);
    fl->setVerticalSpacing(0);
    fl->addWidget(FirstFrameBtn, 0, 0);
    fl->addWidget(MiddleFrameBtn, 0, 1);
    fl->addWidget(LastFrameBtn, 1, 0);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(3);
    for (QWidget* w : {static_cast<QWidget*>(PrnSrvAET), static_cast<QWidget*>(PrnSrvAddr), static_cast<QWidget*>(PrnSrvPort)})
        w->setMaximumWidth(84);
    for (QLineEdit* e : {PrnSrvPDU, PrnTimeOut}) e->setMaximumWidth(36);
    for (QSpinBox* b : {PrintRetry, PrintCopy}) b->setMaximumWidth(48);
    int r = 0;
    // Each pair puts its label in an even column and its widget in the next one, so column 1 goes
    // to grid columns 2 and 3. r is captured by reference, so the ++r after each pair starts the
    // next row.
    auto add = [&](const char* label, QWidget* w, int column) {
        grid->addWidget(new QLabel(label), r, column * 2);
        grid->addWidget(w, r, column * 2 + 1);
    };
    add("AE Title", PrnSrvAET, 0), add("Film Destination:", FilmDestBox, 1), ++r;
    add("IP Addr.", PrnSrvAddr, 0), add("Medium Type:", MedTypeBox, 1), ++r;
    add("Port", PrnSrvPort, 0), add("Film Orientation:", FilmOrientBox, 1), ++r;
    add("PDU Size", Row({PrnSrvPDU, new QLabel("KB")}), 0), add("Film Size ID:", FilmSizeBox, 1), ++r;
    add("Timeout", Row({PrnTimeOut, new QLabel("Sec")}), 0), add("Border Density:", BorderDenBox, 1), ++r;
    add("Retries", PrintRetry, 0), add("Magnification Type:", MagnifyTypeBox, 1), ++r;
    add("Copies", PrintCopy, 0), add("Empty Density:", EmptyDenBox, 1), ++r;
    add("", EchoPrnAEBtn, 0), add("Print Priority", PriorityBox, 1), ++r;
    // The lower rows span the grid's four columns instead of the two label and widget pairs.
    grid->addWidget(new QLabel("Configuration Information:"), r, 0, 1, 2);
    grid->addWidget(ConfigInfo, r, 2, 1, 2), ++r;
    grid->addWidget(new QLabel("Image Path:"), r, 0);
    grid->addWidget(Row({PrintImgPath, pathBtn}), r, 1, 1, 3), ++r;
    grid->addWidget(new QLabel("Failed Path:"), r, 0);
    grid->addWidget(Row({PrintFailPath, failBtn}), r, 1, 1, 3), ++r;
    grid->addWidget(PrintFailBox, r, 0, 1, 3);
    grid->addWidget(Row({PrintFailMax, new QLabel("MB")}), r, 3), ++r;
    grid->addWidget(frames, r, 0, 1, 4);
    connect(pathBtn, &QPushButton::clicked, this, [this] { PickFolder(PrintImgPath); });
    connect(failBtn, &QPushButton::clicked, this, [this] { PickFolder(PrintFailPath); });
    connect(EchoPrnAEBtn, &QPushButton::clicked, this, [this] { Echo(false); });
    return page;
}

QWidget* MainWindow::MakeLogPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    LogFileName = new QLineEdit;
    auto* select = Browse();
    ListView = new QTableView;
    ListView->setModel(&logModel_);
    ListView->setShowGrid(true);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView->verticalHeader()->hide();
    // The widths follow the five header names, Date through Status.
    const int widths[] = {72, 56, 100, 88, 48};
    for (int i = 0; i < 5; ++i) ListView->setColumnWidth(i, widths[i]);
    v->addWidget(Row({LogFileName, select}));
    v->addWidget(ListView);
    // A cancelled dialog keeps the current file and table.
    connect(select, &QPushButton::clicked, this, [this] {
        const QString name = QFileDialog::getOpenFileName(this, "Communications Log", LogFileName->text(), "Text Files (*.txt)");
        if (name.isEmpty()) return;
        LogFileName->setText(name);
        LoadLog();
    });
    return page;
}

QWidget* MainWindow::MakeAboutPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* icon = new QLabel;
    icon->setPixmap(ProgramIcon().pixmap(64, 64));
    auto* heading = new QLabel("<b>filmpost</b>");
    auto* notice = new QLabel("Sends the DICOM images that land in its send folder to a storage server and "
                              "prints those of its print folder on a DICOM printer; keeps what keeps failing "
                              "in a failed folder and logs every outcome.");
    notice->setWordWrap(true);
    auto* link = new QLabel("<a href=\"https://www.dicomstandard.org/\">https://www.dicomstandard.org/</a>");
    // The label does not open links by itself, so the activated link is handed to the desktop's
    // handler.
    connect(link, &QLabel::linkActivated, this, [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
    for (QWidget* w : {static_cast<QWidget*>(icon), static_cast<QWidget*>(heading), static_cast<QWidget*>(notice), static_cast<QWidget*>(link)})
        v->addWidget(w);
    v->addStretch();
    return page;
}

void MainWindow::MakeTray() {
    tray_ = new QSystemTrayIcon(ProgramIcon(), this);
    tray_->setToolTip(kAppTitle);
    auto* menu = new QMenu(this);
    // Exit from the menu ends the program without the question that closeEvent asks.
    menu->addAction("&Exit Program", this, [this] { endProgram(); });
    menu->addSeparator();
    menu->addAction("Communications &Log", this, [this] { ShowPage(kLogPage); });
    menu->addAction("&DICOM Configuration", this, [this] { ShowPage(kLocalPage); });
    tray_->setContextMenu(menu);
    // A double click shows the window on whichever tab was last current.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) ShowPage(-1);
    });
    // Without a system tray the icon stays hidden, and RunWindowProgram then keeps the window
    // shown.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

void MainWindow::ShowAtStart(bool hideWhenIdle) {
    ShowPage(kLocalPage);
    // The zero-length single shot hides the window at the event loop's first turn, after it was
    // shown and filled once.
    if (hideWhenIdle) QTimer::singleShot(0, this, &QWidget::hide);
}

void MainWindow::ShowPage(int page) {
    if (page >= 0) pages_->setCurrentIndex(page);
    show();
    raise();
    activateWindow();
    // The log is reloaded here too, because reopening on the log tab does not change the tab and
    // so emits no currentChanged.
    if (pages_->currentIndex() == kLogPage) LoadLog();
}

void MainWindow::showEvent(QShowEvent* event) {
    // Each show refills the fields from the applied settings, dropping edits that were never
    // applied.
    FillControls();
    QWidget::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing either ends the whole program or is refused; it never just hides the window.
    if (askExit()) {
        event->accept();
        endProgram();
    } else {
        event->ignore();
    }
}

void MainWindow::FillControls() {
    const Settings& s = spooler_.Current();
    // The title shown is the one the library holds now, passed to FormOf along with the stored
    // settings.
    const LocalForm local = FormOf(s.local, spooler_.LocalTitle());
    LocalAET->setText(Q(local.title));
    LocalPort->setText(Q(local.port));
    CommLogFile->setText(Q(local.commLog));
    MaxCommLog->setText(Q(local.maxLog));
    MaxLogBox->setChecked(local.limitLog);
    // Emitted by hand because setChecked emits nothing when the state does not change. Without it,
    // the size field's enabled state and colour could disagree with the box.
    emit MaxLogBox->toggled(local.limitLog);
    struct Fields {
        QLineEdit *title, *host, *port, *pdu, *timeout, *image, *failed, *max;
        QSpinBox* retry;
        QCheckBox* limit;
    };
    // Fills one page's server fields; it is used for the send page and the print page with their
    // own widgets.
    auto fill = [](const Fields& f, const ServerForm& v) {
        f.title->setText(Q(v.title));
        f.host->setText(Q(v.host));
        f.port->setText(Q(v.port));
        f.pdu->setText(Q(v.pdu));
        f.timeout->setText(Q(v.timeout));
        f.retry->setValue(std::stoi(v.retry));
        f.image->setText(Q(v.imagePath));
        f.failed->setText(Q(v.failedPath));
        f.max->setText(Q(v.maxFailed));
        f.limit->setChecked(v.limitFailed);
        emit f.limit->toggled(v.limitFailed);
    };
    fill({ImgSrvAET, ImgSrvAddr, ImgSrvPort, ImgSrvPDU, ImgTimeOut, SendImgPath, SendFailPath, SendFailMax, SendRetry, SendFailBox},
         FormOf(s.send));
    const PrintForm print = FormOf(s.print, s.printOptions);
    fill({PrnSrvAET, PrnSrvAddr, PrnSrvPort, PrnSrvPDU, PrnTimeOut, PrintImgPath, PrintFailPath, PrintFailMax, PrintRetry, PrintFailBox},
         print.server);
    PriorityBox->setCurrentIndex(print.priority);
    PrintCopy->setValue(std::stoi(print.copies));
    ConfigInfo->setText(Q(print.configInfo));
    Select(FilmDestBox, s.printOptions.filmDestination);
    Select(MedTypeBox, s.printOptions.mediumType);
    Select(FilmOrientBox, s.printOptions.filmOrientation);
    Select(FilmSizeBox, s.printOptions.filmSize);
    Select(BorderDenBox, s.printOptions.borderDensity);
    Select(MagnifyTypeBox, s.printOptions.magnification);
    Select(EmptyDenBox, s.printOptions.emptyDensity);
    (print.multiFrame == 0 ? FirstFrameBtn : print.multiFrame == 1 ? MiddleFrameBtn : LastFrameBtn)->setChecked(true);
}

LocalForm MainWindow::LocalFormOf() const {
    LocalForm f;
    f.title = S(LocalAET->text());
    f.port = S(LocalPort->text());
    f.commLog = S(CommLogFile->text());
    f.maxLog = S(MaxCommLog->text());
    f.limitLog = MaxLogBox->isChecked();
    return f;
}

ServerForm MainWindow::ServerFormOf(bool send) const {
    ServerForm f;
    f.title = S((send ? ImgSrvAET : PrnSrvAET)->text());
    f.host = S((send ? ImgSrvAddr : PrnSrvAddr)->text());
    f.port = S((send ? ImgSrvPort : PrnSrvPort)->text());
    f.pdu = S((send ? ImgSrvPDU : PrnSrvPDU)->text());
    f.timeout = S((send ? ImgTimeOut : PrnTimeOut)->text());
    f.retry = std::to_string((send ? SendRetry : PrintRetry)->value());
    f.imagePath = S((send ? SendImgPath : PrintImgPath)->text());
    f.failedPath = S((send ? SendFailPath : PrintFailPath)->text());
    f.maxFailed = S((send ? SendFailMax : PrintFailMax)->text());
    f.limitFailed = (send ? SendFailBox : PrintFailBox)->isChecked();
    return f;
}

PrintForm MainWindow::PrintFormOf() const {
    PrintForm f;
    f.server = ServerFormOf(false);
    // 0, 1 and 2 are the modes FrameToPrint takes: first, middle and last.
    f.multiFrame = FirstFrameBtn->isChecked() ? 0 : MiddleFrameBtn->isChecked() ? 1 : 2;
    // The index of LOW, MED or HIGH: 0, 1 or 2.
    f.priority = PriorityBox->currentIndex();
    f.copies = std::to_string(PrintCopy->value());
    f.configInfo = S(ConfigInfo->text());
    f.filmDestination = S(FilmDestBox->currentText());
    f.mediumType = S(MedTypeBox->currentText());
    f.filmOrientation = S(FilmOrientBox->currentText());
    f.filmSize = S(FilmSizeBox->currentText());
    f.borderDensity = S(BorderDenBox->currentText());
    f.emptyDensity = S(EmptyDenBox->currentText());
    f.magnification = S(MagnifyTypeBox->currentText());
    return f;
}

bool MainWindow::ApplyAll() {
    // All three forms are read at once, and Apply works through them page by page until a check
    // fails.
    const Verdict v = spooler_.Apply(LocalFormOf(), ServerFormOf(true), PrintFormOf());
    if (!v.ok) Refuse(v);
    return v.ok;
}

QLineEdit* MainWindow::FieldWidget(const Verdict& v) const {
    // A server field maps to the send page's widget when the verdict is for the send page, else to
    // the print page's widget.
    const bool send = v.page == Page::kSend;
    switch (v.field) {
        case Field::kCommLogFile: return CommLogFile;
        case Field::kMaxCommLog: return MaxCommLog;
        case Field::kLocalTitle: return LocalAET;
        case Field::kLocalPort: return LocalPort;
        case Field::kServerTitle: return send ? ImgSrvAET : PrnSrvAET;
        case Field::kServerAddress: return send ? ImgSrvAddr : PrnSrvAddr;
        case Field::kServerPort: return send ? ImgSrvPort : PrnSrvPort;
        case Field::kServerPdu: return send ? ImgSrvPDU : PrnSrvPDU;
        case Field::kServerTimeout: return send ? ImgTimeOut : PrnTimeOut;
        case Field::kImagePath: return send ? SendImgPath : PrintImgPath;
        case Field::kFailedPath: return send ? SendFailPath : PrintFailPath;
        case Field::kFailedMax: return send ? SendFailMax : PrintFailMax;
        case Field::kNone: break;
    }
    // kNone gives no widget, so Refuse moves the focus nowhere.
    return nullptr;
}

void MainWindow::Refuse(const Verdict& v) {
    pages_->setCurrentIndex(v.page == Page::kLocal ? kLocalPage : v.page == Page::kSend ? kSendPage : kPrintPage);
    if (QLineEdit* field = FieldWidget(v)) field->setFocus();
    // A verdict without a message only shows the page and the field.
    if (v.message.empty()) return;
    // The log folder's box is a plain one; the others are error boxes.
    if (v.field == Field::kCommLogFile) showBox(QMessageBox::NoIcon, kAppTitle, Q(v.message));
    else showBox(QMessageBox::Critical, "Error", Q(v.message));
}

void MainWindow::PickFolder(QLineEdit* field) {
    QString start = field->text();
    // A trailing slash is dropped for the dialog except on short roots: "/data/in/" starts at
    // "/data/in", while "C:/" stays as it is. The chosen folder gets its slash back through
    // WithSlash.
    if (start.size() > 3 && start.endsWith('/')) start.chop(1);
    const QString folder = QFileDialog::getExistingDirectory(this, "Select a folder", start);
    if (!folder.isEmpty()) field->setText(Q(WithSlash(S(folder))));
}

void MainWindow::LoadLog() {
    // An empty name field starts with the log the spooler writes, and blanks around the name are
    // ignored.
    if (LogFileName->text().isEmpty()) LogFileName->setText(Q(spooler_.Log().Path()));
    logModel_.Load(S(LogFileName->text().trimmed()));
}

void MainWindow::Echo(bool send) {
    const ServerForm f = ServerFormOf(send);
    // The echo goes to the values now on the page, applied or not, with the blanks around the
    // title and host trimmed.
    AEUnit peer(TrimBlanks(f.title).c_str(), TrimBlanks(f.host).c_str(), static_cast<unsigned short>(FieldNumber(f.port)), 0, 0);
    // A return of 0 means no echo started. An event with code 255 naming the peer is then made up,
    // so the failure is shown and logged the same way as one the library reports.
    if (DoEchoSCU(&peer, &MainWindow::EchoEvent, this) == 0) {
        SCUParam failed;
        failed.code = 255;
        // snprintf cuts the title to the event's buffer and always terminates it.
        std::snprintf(failed.title, sizeof failed.title, "%s", peer.title);
        EchoEvent(&failed, this);
    }
}

void MainWindow::EchoEvent(SCUParam* param, void* context) {
    auto* self = static_cast<MainWindow*>(context);
    const EchoOutcome outcome = DescribeEcho(*param);
    if (outcome.logged) self->spooler_.Log().EchoLine(param->title, outcome.success);
    if (!outcome.shown) return;
    const QString text = Q(outcome.text);
    const QMessageBox::Icon icon = outcome.warning ? QMessageBox::Warning : QMessageBox::Information;
    // The box is queued to run from the window's event loop, so EchoEvent returns without waiting
    // for it; echoShown follows once the box is closed.
    QMetaObject::invokeMethod(
        self,
        [self, text, icon] {
            self->showBox(icon, kAppTitle, text);
            emit self->echoShown(text);
        },
        Qt::QueuedConnection);
}

int RunWindowProgram(int argc, char** argv, const std::string& config, const std::string& baseFolder, const std::string& lockPath) {
    InstanceLock instance;
    // The lock is claimed before any Qt object exists; a second start ends with code 0 and shows
    // nothing.
    if (!instance.Claim(lockPath)) return 0;  // another instance runs: end silently
    QApplication app(argc, argv);
    WriteAutostart(AutostartPath(), S(QCoreApplication::applicationFilePath()));  // failures are of no consequence
    QApplication::setApplicationName(kAppTitle);
    // With the window hidden in the tray, the event loop ends only through QApplication::exit,
    // which endProgram calls.
    QApplication::setQuitOnLastWindowClosed(false);
    // The folder of the settings file and the base folder are made before the spooler reads or
    // writes there.
    MakeFolders(FolderPart(config));
    MakeFolders(baseFolder);
    SystemClock clock;
    Spooler spooler(config, baseFolder, clock);
    // The spooler is started before the window, whose constructor fills its fields from the
    // settings read here.
    spooler.Start();
    MainWindow window(spooler);
    // At the first idle moment the window goes, unless the settings are
    // incomplete or there is no tray to bring it back from.
    window.ShowAtStart(!spooler.Current().configIncomplete && QSystemTrayIcon::isSystemTrayAvailable());
    app.exec();
    // After the loop, the queues are stopped and waited for. The window is destroyed before the
    // spooler, and its destructor clears the wake first.
    spooler.Stop();
    return 0;
}

}  // namespace filmpost

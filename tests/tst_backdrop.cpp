// Controls that paint over a kept picture of their backdrop: they must look exactly as if Qt
// had drawn what lies beneath them, and must spare that from being drawn again.
#include "Backdrop.h"
#include "Unit1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>

#include <memory>

namespace {

// Counts the paint events one widget receives.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// A window with a group box and a label in it, like the status in the program's window.
struct Scene
{
    explicit Scene(bool keepsBackdrop)
    {
        window.setGeometry(100, 100, 240, 120);
        box = new QGroupBox(QStringLiteral("Communication State"), &window);
        box->setGeometry(20, 20, 193, 65);
        label = new QLabel(QStringLiteral("......"), box);
        label->setGeometry(8, 24, 161, 22);
        edit = new QLineEdit(QStringLiteral("25.3"), &window);
        edit->setGeometry(20, 90, 57, 22);
        edit->setFocusPolicy(Qt::NoFocus); // no blinking cursor in one window and not the other
        if (keepsBackdrop) {
            PaintOverOwnBackdrop(label);
            PaintOverOwnBackdrop(edit);
        }
        labelPaints = new PaintCounter(label);
        editPaints = new PaintCounter(edit);
        window.show();
    }

    // What the window's backing store holds: what the person would see.
    QImage shown() const { return window.screen()->grabWindow(window.winId()).toImage(); }

    QWidget window;
    QGroupBox *box;
    QLabel *label;
    QLineEdit *edit;
    PaintCounter *labelPaints;
    PaintCounter *editPaints;
};

using Change = std::function<void(Scene &)>;

} // namespace

class TestBackdrop : public QObject
{
    Q_OBJECT

private slots:
    // Painting from inside a paint event is what Qt warns about when it goes wrong.
    void init()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("paint|render|QWidget|QPixmap"),
                                                QRegularExpression::CaseInsensitiveOption));
    }

    void looksAsDrawnByQt_data();
    void looksAsDrawnByQt();
    void formRepaintsTheChangedControlsAlone_data();
    void formRepaintsTheChangedControlsAlone();
};

void TestBackdrop::looksAsDrawnByQt_data()
{
    QTest::addColumn<Change>("change");
    // Each change ends with the label and the edit painted anew; a stale picture shows.
    QTest::newRow("status emptied") << Change([](Scene &s) {
        s.label->setText(QString());
        s.edit->setText(QString());
    });
    QTest::newRow("status set") << Change([](Scene &s) {
        s.label->setText(QStringLiteral("Failure！"));
        s.edit->setText(QStringLiteral("-40.0"));
    });
    QTest::newRow("backdrop recoloured") << Change([](Scene &s) {
        QPalette palette = s.window.palette();
        palette.setColor(QPalette::Window, QColor(0xc0, 0xe0, 0xff));
        s.window.setPalette(palette);
    });
    QTest::newRow("other style") << Change([](Scene &s) {
        static const std::unique_ptr<QStyle> windows(QStyleFactory::create("Windows"));
        s.window.setStyle(windows.get());
        for (QWidget *w : s.window.findChildren<QWidget *>())
            w->setStyle(windows.get());
    });
    QTest::newRow("moved within its box") << Change([](Scene &s) {
        s.label->move(4, 30);
        s.edit->move(120, 90);
    });
    QTest::newRow("group box retitled") << Change([](Scene &s) {
        // Moved under the new title: only a fresh picture of the box shows it there.
        s.box->setTitle(QStringLiteral("State"));
        s.label->move(8, 8);
        s.edit->setText(QStringLiteral("State"));
    });
}

void TestBackdrop::looksAsDrawnByQt()
{
    QFETCH(Change, change);
    Scene drawnByQt(false);
    Scene kept(true);
    QVERIFY(QTest::qWaitForWindowExposed(&drawnByQt.window));
    QVERIFY(QTest::qWaitForWindowExposed(&kept.window));
    QTRY_VERIFY(kept.labelPaints->count > 0 && kept.editPaints->count > 0);
    QCOMPARE(kept.shown(), drawnByQt.shown());

    for (Scene *s : {&drawnByQt, &kept}) {
        const int labelBefore = s->labelPaints->count;
        const int editBefore = s->editPaints->count;
        change(*s);
        QTRY_VERIFY(s->labelPaints->count > labelBefore && s->editPaints->count > editBefore);
    }
    QCOMPARE(kept.shown(), drawnByQt.shown());
}

void TestBackdrop::formRepaintsTheChangedControlsAlone_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("box");
    QTest::newRow("status") << "Label1"
                            << "GroupBox1";
    QTest::newRow("temperature") << "Edit5"
                                 << "GroupBox5";
    QTest::newRow("humidity") << "Edit9"
                              << "GroupBox5";
}

void TestBackdrop::formRepaintsTheChangedControlsAlone()
{
    QFETCH(QString, control);
    QFETCH(QString, box);
    TForm1 form;
    auto *changed = form.findChild<QWidget *>(control);
    auto *groupBox = form.findChild<QGroupBox *>(box);
    QVERIFY(changed && groupBox);
    auto *changedPaints = new PaintCounter(changed);
    auto *boxPaints = new PaintCounter(groupBox);
    form.resize(669, 672);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTRY_VERIFY(boxPaints->count > 0 && changedPaints->count > 0);
    const int boxBefore = boxPaints->count;

    for (const char *text : {"25.3", "", "Failure！"}) {
        const int changedBefore = changedPaints->count;
        changed->setProperty("text", QString::fromUtf8(text));
        QTRY_VERIFY(changedPaints->count > changedBefore);
    }
    QCOMPARE(boxPaints->count, boxBefore);
}

QTEST_MAIN(TestBackdrop)
#include "tst_backdrop.moc"

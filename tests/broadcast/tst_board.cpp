// The listeners' messages board on SQLite and on a real PostgreSQL: the list, the single and
// the full delete, editing a message, and the failures the user is shown.
#include "appconfig.h"
#include "apprun.h"
#include "fakemixerbackend.h"
#include "fakeshell.h"
#include "messagesboard.h"
#include "pgserver.h"
#include "serviceconnections.h"
#include "stationprofile.h"
#include "testbackends.h"
#include "testdb.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <memory>

namespace {

// The station the fixture's profile names, whose messages the board lists and deletes; kOther is a
// second station whose rows the tests expect every refresh and delete to leave alone.
const QString kStation = QStringLiteral("Radio Uno");
const QString kOther = QStringLiteral("Radio Due");

// The board on a console-sized area, with the run's boxes closed as a user closes them.
struct Fixture {
    // Takes ownership of the test database. With no connection given, it opens the console
    // connection named DQMESSAGGI2 from the database's config; unreachable hands in its own
    // connection to a dead server instead. The initializer list relies on declaration order: m_db
    // comes before m_config, so m_config can be read from it, and m_ctx comes after every member
    // it is built from.
    explicit Fixture(std::unique_ptr<TestDb> db, std::unique_ptr<DbConnection> connection = {})
        : m_db(std::move(db)),
          m_config(m_db->config()), m_ctx{m_config, profile, run, m_shell, m_mixer}
    {
        // quoteInName changes this after construction and expects the next AGGIORNA to list by the
        // new name.
        profile.stationName = kStation;
        // Every box the run would wait on is closed at once, so no test blocks on a modal dialog;
        // the tests then read what was shown through run.shownTexts().
        run.setWaitHook([](QWidget& w) {
            if (auto* box = qobject_cast<QMessageBox*>(&w)) {
                // A box with no buttons is rejected, as Escape would close it.
                if (!box->buttons().isEmpty())
                    box->buttons().first()->click();
                else
                    box->reject();
            }
        });
        // A connection passed in is used as it is; otherwise a console connection is opened with
        // the database's own settings.
        m_connection = connection ? std::move(connection)
                                  : ServiceConnections::openConsoleConnection(
                                        m_config, QStringLiteral("DQMESSAGGI2"));
        area = std::make_unique<QWidget>();
        // The console's client area; layout() checks that every control fits in this 1197 by 457
        // rectangle.
        area->resize(1197, 457);
        // The board is a Qt child of area, so deleting area deletes it; board is a plain pointer
        // and is never deleted on its own.
        board = new MessagesBoard(m_ctx, *m_connection, area.get());
        area->show();
    }
    ~Fixture()
    {
        // A pending edit is written, or its failure shown, while the connection is still open.
        // This runs even when a test has already called programEnd.
        board->programEnd();
        // Deleting area here destroys the board while m_connection still exists.
        area.reset(); // the board goes before the connection it uses
    }
    // No copies: the board and m_ctx refer to this object's own members.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    TestDb& db() { return *m_db; }
    QTableView& grid() { return *board->DBGMESSAGGI2; }
    QPlainTextEdit& box() { return *board->DBMMESSAGGIO; }
    // Rows in the board's model, which can differ from the table: db().messageCount() reads the
    // table itself.
    int rows() { return board->course->DSMESSAGGI->rowCount(); }
    QString cell(int row, int column)
    {
        return board->course->DSMESSAGGI->index(row, column).data().toString();
    }
    // value() with index -1 on an empty list gives an empty string, so this can be used in failure
    // messages before anything was shown.
    QString lastShown() const { return run.shownTexts().value(run.shownTexts().size() - 1); }

    // A click on a line of the grid.
    void clickRow(int row)
    {
        // Clicks the centre of the row's first cell; the row must lie within the grid's viewport
        // for visualRect to hit it.
        const QRect r = grid().visualRect(board->course->DSMESSAGGI->index(row, 0));
        QTest::mouseClick(grid().viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    }
    // Text typed at the end of the box.
    void type(const QString& text)
    {
        box().moveCursor(QTextCursor::End);
        // A real Return key is sent between lines. For example, "\nriga due" splits into "" and
        // "riga due": nothing is typed, then Return, then "riga due".
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(&box(), Qt::Key_Return);
            QTest::keyClicks(&box(), lines[i]);
        }
    }
    // Reads the table directly, not the board, so a test sees what was written and not what the
    // grid shows.
    QString storedDedica(const QString& listener)
    {
        return m_db
            ->value(QStringLiteral("SELECT mydedica FROM MESSAGGIVOCALI2 WHERE mynomeutente = ?"),
                    {listener})
            .toString();
    }

    std::unique_ptr<TestDb> m_db;
    AppConfig m_config;
    StationProfile profile;
    AppRun run;
    FakeShell m_shell;
    FakeMixerBackend m_mixer;
    // Built from the members above it, in the constructor's initializer list.
    AppContext m_ctx;
    std::unique_ptr<DbConnection> m_connection;
    std::unique_ptr<QWidget> area; // the console's board area
    MessagesBoard* board = nullptr;
};

} // namespace

// m_backends supplies the database backends that each *_data function adds as rows, so those tests
// run once per backend.
class TestBoard : public QObject {
    Q_OBJECT
    TestBackends m_backends{QStringLiteral("board")};

private slots:
    // Stops the backends once, after the last test.
    void cleanupTestCase() { m_backends.stop(); }

    void layout()
    {
        Fixture f(TestDb::sqlite());
        MessagesBoard& b = *f.board;
        // consoleGeometry gives a control's rectangle in console coordinates. The buttons checked
        // with geometry() are placed relative to Panel2.
        QCOMPARE(b.geometry(), MessagesBoard::consoleRect());
        QCOMPARE(b.consoleGeometry(b.DBGMESSAGGI2), QRect(477, 0, 720, 161));
        QCOMPARE(b.consoleGeometry(b.Panel2), QRect(442, 157, 703, 52));
        // The two CANCELLA buttons live in Panel2, so their geometries are in its coordinates.
        QCOMPARE(b.BTCANCELLADEDICA->parentWidget(), b.Panel2);
        QCOMPARE(b.BTCANCELLADEDICA->geometry(), QRect(138, 8, 119, 25));
        QCOMPARE(b.BTCANCELLATUTTIMESSAGGI->geometry(), QRect(274, 8, 119, 25));
        // BTAGGIORNA at y 164 overlaps Panel2, which spans y 157 to 209; the childAt check below
        // proves it is drawn in front.
        QCOMPARE(b.consoleGeometry(b.BTAGGIORNA), QRect(441, 164, 128, 25));
        QCOMPARE(b.consoleGeometry(b.Label4).topLeft(), QPoint(442, 214));
        QCOMPARE(b.consoleGeometry(b.DBMMESSAGGIO), QRect(440, 232, 697, 133));
        // Every control lies within the console's client area, right of its own controls.
        QVERIFY(QRect(0, 0, 1197, 457).contains(MessagesBoard::consoleRect()));

        // The captions are compared exactly, capitals included.
        QCOMPARE(b.BTCANCELLADEDICA->text(), QStringLiteral("CANCELLA"));
        QCOMPARE(b.BTCANCELLATUTTIMESSAGGI->text(), QStringLiteral("CANCELLA TUTTI"));
        QCOMPARE(b.BTAGGIORNA->text(), QStringLiteral("AGGIORNA"));
        QCOMPARE(b.Label4->text(), QStringLiteral("MESSAGGIO O DEDICA:"));
        QVERIFY(b.Label4->font().bold());
        QVERIFY(b.Label4->font().underline());
        // AGGIORNA lies in front of the panel it overlaps.
        QCOMPARE(b.childAt(b.BTAGGIORNA->geometry().topRight() + QPoint(-2, 2)),
                 static_cast<QWidget*>(b.BTAGGIORNA));

        // The grid: read-only, the four columns in order, titles navy, NOME RADIO's white.
        QCOMPARE(b.DBGMESSAGGI2->editTriggers(), QAbstractItemView::NoEditTriggers);
        // The model has exactly the four columns named below, in this order.
        QCOMPARE(b.course->DSMESSAGGI->columnCount(), 4);
        const QStringList titles = {"NOME UTENTE", "DEDICA", "DATA", "NOME RADIO"};
        const QList<int> widths = {140, 220, 180, 150};
        // For each column: title, width in pixels and navy text (0, 0, 128).
        for (int c = 0; c < 4; ++c) {
            QCOMPARE(b.course->DSMESSAGGI->headerData(c, Qt::Horizontal).toString(), titles[c]);
            QCOMPARE(b.DBGMESSAGGI2->columnWidth(c), widths[c]);
            QCOMPARE(b.course->DSMESSAGGI->headerData(c, Qt::Horizontal, Qt::ForegroundRole)
                         .value<QBrush>()
                         .color(),
                     QColor(0, 0, 128));
        }
        // Only NOME RADIO's title has a white background; column 0 has no background role at all.
        QCOMPARE(b.course->DSMESSAGGI->headerData(3, Qt::Horizontal, Qt::BackgroundRole)
                     .value<QBrush>()
                     .color(),
                 QColor(Qt::white));
        QVERIFY(!b.course->DSMESSAGGI->headerData(0, Qt::Horizontal, Qt::BackgroundRole).isValid());
        QVERIFY(
            !(b.course->DSMESSAGGI->flags(b.course->DSMESSAGGI->index(0, 0)) & Qt::ItemIsEditable));
        // The message box always shows its vertical scroll bar, even for short messages.
        QCOMPARE(b.DBMMESSAGGIO->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

        // Nothing is listed until the first refresh.
        QCOMPARE(f.rows(), 0);
        // Before any refresh the query is closed and holds SQL that names no station; after
        // AGGIORNA only the station's rows are listed, as the later tests check.
        QVERIFY(!b.course->DQMESSAGGI.isOpen());
        QCOMPARE(b.course->DQMESSAGGI.sql(), QStringLiteral("SELECT * FROM MESSAGGIVOCALI2"));
        // Read-only while no message is current.
        QVERIFY(f.box().isReadOnly());
    }

    // Dates in ISO form, with a T or a space, and QDateTime values come out as dd/MM/yyyy
    // HH:mm:ss. Text that is no date passes through unchanged, and a null value gives an empty
    // string.
    void dateText()
    {
        QCOMPARE(MessagesModel::displayDate(QStringLiteral("2024-05-01T18:30:00")),
                 QStringLiteral("01/05/2024 18:30:00"));
        QCOMPARE(MessagesModel::displayDate(QStringLiteral("2024-05-01 08:05:09")),
                 QStringLiteral("01/05/2024 08:05:09"));
        QCOMPARE(MessagesModel::displayDate(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 1))),
                 QStringLiteral("31/12/2023 23:59:01"));
        QCOMPARE(MessagesModel::displayDate(QStringLiteral("ieri sera")),
                 QStringLiteral("ieri sera"));
        QCOMPARE(MessagesModel::displayDate(QVariant()), QString());
    }

    // Adds the backend column, so each test runs on SQLite and on PostgreSQL.
    void noMessages_data() { TestBackends::addColumn(); }
    void noMessages()
    {
        WL_MAKE_DB(m_backends, t);
        t->addMessage(kOther, QStringLiteral("Anna"), QStringLiteral("Ciao Radio Due"));
        Fixture f(std::move(t));
        // Checks the model's signals and indexes for consistency on every change, failing the test
        // through QtTest.
        QAbstractItemModelTester tester(f.board->course->DSMESSAGGI,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);

        // CANCELLA before any refresh does nothing.
        f.board->BTCANCELLADEDICAClick();
        // With the list closed, CANCELLA deletes nothing, not even another station's row.
        QCOMPARE(f.db().messageCount(kOther), 1);

        // Only another station has messages, so the list opens empty, the box stays read-only and
        // the board is at the end of data.
        f.board->BTAGGIORNAClick();
        QVERIFY(f.run.shownTexts().isEmpty());
        QVERIFY(f.board->course->DQMESSAGGI.isOpen());
        QCOMPARE(f.rows(), 0);
        QCOMPARE(f.box().toPlainText(), QString());
        QVERIFY(f.box().isReadOnly());
        QVERIFY(f.board->atEnd());

        f.board->BTCANCELLADEDICAClick();
        QCOMPARE(f.db().messageCount(kOther), 1);
        // A CANCELLA with nothing current records no delete error.
        QVERIFY(f.board->lastDeleteError().isEmpty());
    }

    void listAndDeleteOne_data() { TestBackends::addColumn(); }
    void listAndDeleteOne()
    {
        WL_MAKE_DB(m_backends, t);
        // Only Anna's message gets a date, which shows the grid's date format; the row for kOther
        // must not be listed.
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Per Marco"),
                      QStringLiteral("2024-05-01T18:30:00"));
        t->addMessage(kOther, QStringLiteral("Zeno"), QStringLiteral("Altrove"));
        t->addMessage(kStation, QStringLiteral("Bruno"), QStringLiteral("Buon compleanno"));
        t->addMessage(kStation, QStringLiteral("Carla"), QStringLiteral("Una canzone"));
        Fixture f(std::move(t));
        QAbstractItemModelTester tester(f.board->course->DSMESSAGGI,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);

        f.board->BTAGGIORNAClick();
        QVERIFY(f.run.shownTexts().isEmpty());
        // Three rows, since Zeno belongs to kOther. The first is current and selected, and its
        // text is in the box, which can now be typed in.
        QCOMPARE(f.rows(), 3);
        QCOMPARE(f.board->currentRow(), 0);
        QCOMPARE(f.grid().currentIndex().row(), 0);
        QVERIFY(f.grid().selectionModel()->isRowSelected(0));
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Per Marco"));
        QVERIFY(!f.box().isReadOnly());
        // Cells are read through MessagesModel's column constants.
        QCOMPARE(f.cell(0, MessagesModel::NomeUtente), QStringLiteral("Anna"));
        QCOMPARE(f.cell(0, MessagesModel::Dedica), QStringLiteral("Per Marco"));
        QCOMPARE(f.cell(0, MessagesModel::Data), QStringLiteral("01/05/2024 18:30:00"));
        QCOMPARE(f.cell(0, MessagesModel::NomeRadio), kStation);

        // CANCELLA on the first of three: two are left and the next is current.
        f.board->BTCANCELLADEDICAClick();
        // After deleting row 0 of three, Bruno moves up to row 0 and becomes current.
        QVERIFY(f.board->lastDeleteError().isEmpty());
        QCOMPARE(f.db().messageCount(kStation), 2);
        QCOMPARE(f.db().messageCount(kOther), 1);
        QCOMPARE(f.rows(), 2);
        QCOMPARE(f.board->currentRow(), 0);
        QCOMPARE(f.cell(0, MessagesModel::NomeUtente), QStringLiteral("Bruno"));
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Buon compleanno"));
        QCOMPARE(f.grid().currentIndex().row(), 0);

        // On the last row: the new last one becomes current.
        f.clickRow(1);
        // The click makes Carla's row current.
        QCOMPARE(f.board->currentRow(), 1);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Una canzone"));
        // Deleting the last of two rows makes the new last row, index 0, current.
        f.board->BTCANCELLADEDICAClick();
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.board->currentRow(), 0);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Buon compleanno"));
        QCOMPARE(f.db().messageCount(kStation), 1);

        // The last message: the list is empty and CANCELLA does nothing more.
        f.board->BTCANCELLADEDICAClick();
        // The station's last message is gone; a further CANCELLA must leave kOther's row in place.
        QCOMPARE(f.rows(), 0);
        QCOMPARE(f.box().toPlainText(), QString());
        QCOMPARE(f.db().messageCount(kStation), 0);
        f.board->BTCANCELLADEDICAClick();
        QCOMPARE(f.db().messageCount(kOther), 1);
    }

    void deleteOneOfIdentical_data() { TestBackends::addColumn(); }
    // Three rows with the same listener, text, date and station. Deleting the middle one must
    // remove exactly one row, 3 to 2, and a fresh read confirms that 2 remain.
    void deleteOneOfIdentical()
    {
        WL_MAKE_DB(m_backends, t);
        for (int i = 0; i < 3; ++i)
            t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Ciao"),
                          QStringLiteral("2024-05-01T18:30:00"));
        Fixture f(std::move(t));
        f.board->BTAGGIORNAClick();
        QCOMPARE(f.rows(), 3);
        f.clickRow(1);
        f.board->BTCANCELLADEDICAClick();
        QCOMPARE(f.db().messageCount(kStation), 2);
        QCOMPARE(f.rows(), 2);
        f.board->BTAGGIORNAClick();
        QCOMPARE(f.rows(), 2);
    }

    void endOfData_data() { TestBackends::addColumn(); }
    // Keyboard moves in the grid change the current message just as clicks do.
    void endOfData()
    {
        WL_MAKE_DB(m_backends, t);
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Uno"));
        t->addMessage(kStation, QStringLiteral("Bruno"), QStringLiteral("Due"));
        Fixture f(std::move(t));
        f.board->BTAGGIORNAClick();
        f.grid().setFocus();
        QTest::keyClick(&f.grid(), Qt::Key_Down);
        QCOMPARE(f.board->currentRow(), 1);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Due"));

        // Down on the last line sets the end-of-data mark: no current message.
        QTest::keyClick(&f.grid(), Qt::Key_Down);
        // Down on the last row goes past it: no current row (-1), no selection, an empty read-only
        // box, and CANCELLA then deletes nothing.
        QVERIFY(f.board->atEnd());
        QCOMPARE(f.board->currentRow(), -1);
        QVERIFY(!f.grid().selectionModel()->hasSelection());
        QCOMPARE(f.box().toPlainText(), QString());
        QVERIFY(f.box().isReadOnly());
        f.board->BTCANCELLADEDICAClick();
        QCOMPARE(f.db().messageCount(kStation), 2);
        QCOMPARE(f.rows(), 2);

        // Back up to the last line: CANCELLA deletes it.
        QTest::keyClick(&f.grid(), Qt::Key_Up);
        // Up from the end returns to the last row, which CANCELLA then deletes.
        QCOMPARE(f.board->currentRow(), 1);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Due"));
        f.board->BTCANCELLADEDICAClick();
        QCOMPARE(f.db().messageCount(kStation), 1);
        // Anna's message is the one left, so Bruno's was the one deleted.
        QCOMPARE(f.storedDedica(QStringLiteral("Anna")), QStringLiteral("Uno"));
    }

    void deleteAll_data() { TestBackends::addColumn(); }
    // CANCELLA TUTTI deletes by station in the table itself, whatever the grid lists.
    void deleteAll()
    {
        WL_MAKE_DB(m_backends, t);
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Uno"));
        t->addMessage(kOther, QStringLiteral("Zeno"), QStringLiteral("Altrove"));
        t->addMessage(kStation, QStringLiteral("Bruno"), QStringLiteral("Due"));
        Fixture f(std::move(t));
        QAbstractItemModelTester tester(f.board->course->DSMESSAGGI,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);

        // Before any refresh it still deletes the station's rows, and the grid then shows
        // what the table holds.
        f.board->BTCANCELLATUTTIMESSAGGIClick();
        QVERIFY2(f.run.shownTexts().isEmpty(), qPrintable(f.lastShown()));
        QCOMPARE(f.db().messageCount(kStation), 0);
        QCOMPARE(f.db().messageCount(kOther), 1);
        QVERIFY(f.board->course->DQMESSAGGI.isOpen());
        QCOMPARE(f.rows(), 0);

        // After a refresh, with an edit under way: every row of the station goes, the grid
        // is empty, nothing is reported.
        f.db().addMessage(kStation, QStringLiteral("Carla"), QStringLiteral("Tre"));
        f.db().addMessage(kStation, QStringLiteral("Dario"), QStringLiteral("Quattro"));
        f.board->BTAGGIORNAClick();
        QCOMPARE(f.rows(), 2);
        // An edit is left pending, so the query is marked modified before the delete.
        f.type(QStringLiteral(" modificato"));
        QVERIFY(f.board->course->DQMESSAGGI.modified());
        // A message that arrives after the refresh goes too: the statement names the station.
        f.db().addMessage(kStation, QStringLiteral("Elio"), QStringLiteral("Cinque"));
        // Elio's message was added after the refresh and was never listed, yet it is deleted too.
        // The pending edit is dropped, not written.
        f.board->BTCANCELLATUTTIMESSAGGIClick();
        QVERIFY2(f.run.shownTexts().isEmpty(), qPrintable(f.lastShown()));
        QCOMPARE(f.db().messageCount(kStation), 0);
        QCOMPARE(f.db().messageCount(kOther), 1);
        QCOMPARE(f.rows(), 0);
        QCOMPARE(f.box().toPlainText(), QString());
        QVERIFY(!f.board->course->DQMESSAGGI.modified());
        // The other query, DQMESSAGGI2, is left open afterwards.
        QVERIFY(f.board->course->DQMESSAGGI2.isOpen());
    }

    void editStored_data() { TestBackends::addColumn(); }
    // A typed edit shows in the grid at once, but reaches the table only when the board moves to
    // another row, on AGGIORNA, or at programEnd.
    void editStored()
    {
        WL_MAKE_DB(m_backends, t);
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Uno"));
        t->addMessage(kStation, QStringLiteral("Bruno"), QStringLiteral("Due"));
        Fixture f(std::move(t));
        QAbstractItemModelTester tester(f.board->course->DSMESSAGGI,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.board->BTAGGIORNAClick();

        // Typed in the box: the grid shows it at once, the table once the list moves on.
        f.type(QStringLiteral(" e mezzo"));
        QCOMPARE(f.cell(0, MessagesModel::Dedica), QStringLiteral("Uno e mezzo"));
        QCOMPARE(f.storedDedica(QStringLiteral("Anna")), QStringLiteral("Uno"));
        f.clickRow(1);
        QCOMPARE(f.board->currentRow(), 1);
        // Moving to row 1 wrote Anna's edit.
        QCOMPARE(f.storedDedica(QStringLiteral("Anna")), QStringLiteral("Uno e mezzo"));
        QCOMPARE(f.cell(0, MessagesModel::Dedica), QStringLiteral("Uno e mezzo"));
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Due"));

        // An edit followed by AGGIORNA is written before the list is read again.
        f.type(QStringLiteral("\nriga due"));
        // AGGIORNA writes Bruno's edit before reading again, and the first row becomes current.
        f.board->BTAGGIORNAClick();
        QVERIFY(f.run.shownTexts().isEmpty());
        QCOMPARE(f.storedDedica(QStringLiteral("Bruno")), QStringLiteral("Due\nriga due"));
        QCOMPARE(f.cell(1, MessagesModel::Dedica), QStringLiteral("Due\nriga due"));
        QCOMPARE(f.board->currentRow(), 0);

        // Escape drops an edit; the end of the program writes one.
        f.type(QStringLiteral("!!!"));
        // Escape restores the text last read for Anna, "Uno e mezzo", and clears the modified
        // mark.
        QTest::keyClick(&f.box(), Qt::Key_Escape);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Uno e mezzo"));
        QVERIFY(!f.board->course->DQMESSAGGI.modified());
        f.type(QStringLiteral(", fine"));
        // programEnd writes the pending edit, then closes the query and empties the grid.
        f.board->programEnd();
        QCOMPARE(f.storedDedica(QStringLiteral("Anna")), QStringLiteral("Uno e mezzo, fine"));
        QVERIFY(!f.board->course->DQMESSAGGI.isOpen());
        QCOMPARE(f.rows(), 0);
        // After programEnd, AGGIORNA reads nothing.
        f.board->BTAGGIORNAClick(); // the run is over: nothing more is read
        QCOMPARE(f.rows(), 0);
    }

    // A message deleted by a second connection while the board shows it and the owner edits
    // it: one box says so, the list is read again, the edit waits on the clipboard, and the
    // board moves on instead of sticking to the lost row. CANCELLA on a row gone meanwhile
    // reads the list again and says why.
    void rowDeletedElsewhere_data() { TestBackends::addColumn(); }
    // Anna's row is deleted by a separate statement while her edit is pending.
    void rowDeletedElsewhere()
    {
        WL_MAKE_DB(m_backends, t);
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Uno"));
        t->addMessage(kStation, QStringLiteral("Bruno"), QStringLiteral("Due"));
        t->addMessage(kStation, QStringLiteral("Carla"), QStringLiteral("Tre"));
        Fixture f(std::move(t));
        QAbstractItemModelTester tester(f.board->course->DSMESSAGGI,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.board->BTAGGIORNAClick();
        QCOMPARE(f.rows(), 3);
        f.type(QStringLiteral(" cambiato"));
        f.db().exec(QStringLiteral("DELETE FROM MESSAGGIVOCALI2 WHERE mynomeutente = ?"),
                    {QStringLiteral("Anna")});

        // Moving off the lost row makes the write fail. One box says the edit was put "negli
        // appunti", and the clipboard then holds the edited text.
        f.clickRow(1);
        QCOMPARE(f.run.shownTexts().size(), 1);
        QVERIFY2(f.lastShown().contains(QStringLiteral("negli appunti")),
                 qPrintable(f.lastShown()));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Uno cambiato"));
        // The list is read again: two rows, Bruno first, and the failed edit is no longer pending.
        QCOMPARE(f.rows(), 2);
        QCOMPARE(f.cell(0, MessagesModel::NomeUtente), QStringLiteral("Bruno"));
        QVERIFY(!f.board->course->DQMESSAGGI.modified());
        // Further moves show no more boxes; the board no longer sticks to the lost row.
        f.clickRow(1);
        QCOMPARE(f.board->currentRow(), 1);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Tre"));
        QCOMPARE(f.run.shownTexts().size(), 1);

        f.db().exec(QStringLiteral("DELETE FROM MESSAGGIVOCALI2 WHERE mynomeutente = ?"),
                    {QStringLiteral("Carla")});
        // CANCELLA on Carla's row, which is already gone, sets lastDeleteError, shows a second box
        // saying "da un'altra parte", and reads the list again.
        f.board->BTCANCELLADEDICAClick();
        QVERIFY(!f.board->lastDeleteError().isEmpty());
        QCOMPARE(f.run.shownTexts().size(), 2);
        QVERIFY2(f.lastShown().contains(QStringLiteral("da un'altra parte")),
                 qPrintable(f.lastShown()));
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.db().messageCount(kStation), 1);
    }

    void quoteInName_data() { TestBackends::addColumn(); }
    // The station name holds an apostrophe. A row under "Radio L", the text before the apostrophe,
    // must be neither listed nor deleted.
    void quoteInName()
    {
        WL_MAKE_DB(m_backends, t);
        const QString quoted = QStringLiteral("Radio L'Aquila");
        t->addMessage(quoted, QStringLiteral("Anna"), QStringLiteral("Dall'Abruzzo"));
        t->addMessage(QStringLiteral("Radio L"), QStringLiteral("Bruno"), QStringLiteral("No"));
        t->addMessage(kStation, QStringLiteral("Carla"), QStringLiteral("No"));
        Fixture f(std::move(t));
        // Changed after the fixture was built; the refresh below uses it.
        f.profile.stationName = quoted;
        f.board->BTAGGIORNAClick();
        QVERIFY(f.run.shownTexts().isEmpty());
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.cell(0, MessagesModel::NomeRadio), quoted);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Dall'Abruzzo"));

        f.board->BTCANCELLATUTTIMESSAGGIClick();
        QVERIFY(f.run.shownTexts().isEmpty());
        QCOMPARE(f.db().messageCount(quoted), 0);
        QCOMPARE(f.db().messageCount(QStringLiteral("Radio L")), 1);
        QCOMPARE(f.db().messageCount(kStation), 1);
    }

    void unreachable_data() { TestBackends::addColumn(); }
    void unreachable()
    {
        WL_MAKE_DB(m_backends, t);
        // A config that reaches nothing: for PostgreSQL a free loopback port, for SQLite a file in
        // a folder that does not exist.
        AppConfig dead = t->config();
        if (t->driver() == QLatin1String("QPSQL"))
            dead.serviceDb.port = freeLoopbackPort();
        else
            dead.serviceDb.catalog = t->config().programDir + QStringLiteral("/nowhere/none.db");
        // What the provider says about it.
        QString expected;
        // A probe with the same settings captures the provider's exact message, so the box text
        // can be compared in full.
        try {
            DbConnection probe(QStringLiteral("probe"),
                               DbConnectionSettings::service(dead, 15, true));
            probe.open();
        } catch (const DbError& e) {
            expected = e.text();
        }
        QVERIFY(!expected.isEmpty());

        auto connection = std::make_unique<DbConnection>(
            QStringLiteral("DQMESSAGGI2"), DbConnectionSettings::service(dead, 15, true));
        Fixture f(std::move(t), std::move(connection));
        QAbstractItemModelTester tester(f.board->course->DSMESSAGGI,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.board->BTAGGIORNAClick();
        // The failed refresh shows one box, the provider's text after "Exception: ", and leaves
        // the list closed and empty.
        QCOMPARE(f.run.shownTexts(), QStringList{QStringLiteral("Exception: ") + expected});
        QCOMPARE(f.rows(), 0);
        QVERIFY(!f.board->course->DQMESSAGGI.isOpen());

        // CANCELLA TUTTI reports the same failure in a second box.
        f.board->BTCANCELLATUTTIMESSAGGIClick();
        QCOMPARE(f.run.shownTexts().size(), 2);
        QCOMPARE(f.lastShown(), QStringLiteral("Exception: ") + expected);
        // CANCELLA on a closed list shows nothing.
        f.board->BTCANCELLADEDICAClick(); // closed list: nothing, silently
        QCOMPARE(f.run.shownTexts().size(), 2);
    }

    // A listener's message of a megabyte without a blank: the box lays out its start only and
    // cannot be typed in meanwhile (the stored message is never written back cut), the grid's
    // cell shows its start; MOSTRA TUTTO shows and edits the whole of it.
    void hugeMessage()
    {
        // SQLite only: this test has no _data function. The message is 1 MB of 'x' with no blank.
        auto t = TestDb::sqlite();
        const QString huge(1024 * 1024, QLatin1Char('x'));
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Uno"));
        t->addMessage(kStation, QStringLiteral("Bruno"), huge);
        Fixture f(std::move(t));
        f.board->BTAGGIORNAClick();
        f.grid().setFocus();

        QElapsedTimer shown;
        shown.start();
        f.clickRow(1);
        // Events and repaints are forced so the timing covers showing the message, not just
        // selecting it.
        QCoreApplication::processEvents();
        f.box().viewport()->repaint();
        f.grid().viewport()->repaint();
        const qint64 ms = shown.elapsed();
        // The time is logged for comparison between runs; only the bound below is checked.
        qInfo("a 1 MB message without blanks selected and shown in %lld ms", ms);
        // Not a speed target: laying out the whole text took minutes.
        QVERIFY2(ms < 20000, qPrintable(QString::number(ms)));

        QCOMPARE(f.board->currentRow(), 1);
        // The box holds only the first kBoxShownChars characters, wraps anywhere, stays read-only,
        // and BTMOSTRATUTTO appears. The grid's display text stays under 300 characters while its
        // edit role keeps every character.
        QVERIFY(f.board->showsPart());
        QCOMPARE(f.box().toPlainText(), huge.left(MessagesBoard::kBoxShownChars));
        QCOMPARE(f.box().wordWrapMode(), QTextOption::WrapAnywhere);
        QVERIFY(f.box().isReadOnly());
        QVERIFY(f.board->BTMOSTRATUTTO->isVisible());
        QVERIFY(f.cell(1, MessagesModel::Dedica).size() < 300);
        QCOMPARE(f.board->course->DSMESSAGGI->index(1, MessagesModel::Dedica)
                     .data(Qt::EditRole)
                     .toString()
                     .size(),
                 huge.size());

        // Typed at, moved off and read again: the table keeps the whole message.
        f.type(QStringLiteral("y"));
        // Typing in the read-only partial view changes nothing, so a cut text is never marked for
        // writing.
        QVERIFY(!f.board->course->DQMESSAGGI.modified());
        f.clickRow(0);
        // On a normal message the button hides and word wrapping returns.
        QVERIFY(!f.board->BTMOSTRATUTTO->isVisible());
        QCOMPARE(f.box().wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        f.board->BTAGGIORNAClick();
        // After a write and read cycle the table still holds the whole 1 MB message.
        QCOMPARE(f.storedDedica(QStringLiteral("Bruno")), huge);

        // The whole of it on demand, editable, written whole.
        f.clickRow(1);
        // Space on the button shows the whole text and makes it editable.
        QTest::keyClick(f.board->BTMOSTRATUTTO, Qt::Key_Space);
        QVERIFY(!f.board->showsPart());
        QVERIFY(!f.box().isReadOnly());
        QCOMPARE(f.box().toPlainText().size(), huge.size());
        f.type(QStringLiteral("!"));
        f.clickRow(0);
        // Moving off writes the full text with the added "!".
        QCOMPARE(f.storedDedica(QStringLiteral("Bruno")), huge + QLatin1Char('!'));
        f.clickRow(1);
        // Each visit to the row starts from the partial view again.
        QVERIFY(f.board->showsPart()); // asked for again on each visit
    }

    void serverGone()
    {
        // Needs a PostgreSQL server that this test can stop on its own.
        WL_REQUIRE_POSTGRES();
        PgServer pg;
        QVERIFY2(pg.start(), qPrintable(pg.error()));
        auto t = TestDb::postgres(pg, QStringLiteral("gone"));
        t->addMessage(kStation, QStringLiteral("Anna"), QStringLiteral("Uno"));
        Fixture f(std::move(t));
        f.board->BTAGGIORNAClick();
        QCOMPARE(f.rows(), 1);
        f.type(QStringLiteral(" due"));
        // The server stops while an edit is pending.
        pg.stop();

        // The edit cannot be written: shown, and kept in the box with the list as it was.
        f.board->BTAGGIORNAClick();
        QCOMPARE(f.run.shownTexts().size(), 1);
        QVERIFY(f.lastShown().startsWith(QStringLiteral("Exception: ")));
        // "Exception: " is 11 characters, so a size above 11 means a reason follows the prefix.
        QVERIFY(f.lastShown().size() > 11);
        // The failed write leaves the list as it was and keeps the edited text in the box.
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.box().toPlainText(), QStringLiteral("Uno due"));

        // The end of the run tells of it too, and ends.
        f.board->programEnd();
        // programEnd tries the write again and shows a second failure.
        QCOMPARE(f.run.shownTexts().size(), 2);
        QVERIFY(f.lastShown().startsWith(QStringLiteral("Exception: ")));
    }
};

// QTEST_MAIN rather than the GUI-less form, as the widgets and the clipboard need an application.
QTEST_MAIN(TestBoard)
#include "tst_board.moc"

/*
 * Turns the messages list query into a four-column table for the grid. reload runs the caller's
 * change and then copies every row's fields into m_rows, and data answers from that copy. The one
 * live read is the Dedica cell of the query's current row while the query holds an unwritten edit.
 * removeListedRow, setStoredDedica and dedicaEdited change or repaint a single row without reading
 * the query again.
 */
#include "messagesmodel.h"

#include "statements.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QSize>

namespace {

const QColor kNavy(0, 0, 128);
// A cell shows at most this much of its text (the grid elides it anyway): laying out a whole
// long message would stall the window.
constexpr int kCellShownChars = 256;

struct ColumnSpec {
    const char* name;
    const char* title;
    int width;
};

// Index c gives the field load reads, the header title and the width of column c; Dedica, Data and
// NomeRadio index into this table, so its order is the column order.
constexpr ColumnSpec kColumns[MessagesModel::ColumnCount] = {
    {"mynomeutente", "NOME UTENTE", 140},
    {"mydedica", "DEDICA", 220},
    {"mydata", "DATA", 180},
    {"mynomeradio", "NOME RADIO", 150},
};

QString dedicaColumn()
{
    return QString::fromLatin1(Statements::kDedicaColumn);
}

} // namespace

MessagesModel::MessagesModel(DbQuery& query, QObject* parent)
    : QAbstractTableModel(parent), m_query(query)
{}

QString MessagesModel::columnName(int column)
{
    return column >= 0 && column < ColumnCount ? QString::fromLatin1(kColumns[column].name)
                                               : QString();
}

QString MessagesModel::columnTitle(int column)
{
    return column >= 0 && column < ColumnCount ? QString::fromLatin1(kColumns[column].title)
                                               : QString();
}

int MessagesModel::columnWidth(int column)
{
    return column >= 0 && column < ColumnCount ? kColumns[column].width : 0;
}

// A null value shows as empty. A QDateTime or QDate is shown as day/month/year and time. A text is
// tried as ISO first, then as "yyyy-MM-dd HH:mm:ss", and one that neither reads is shown as it
// stands.
QString MessagesModel::displayDate(const QVariant& value)
{
    if (value.isNull())
        return QString();
    QDateTime when;
    // metaType() names the type the variant holds, so a date held as text takes the parsing
    // branch.
    if (value.metaType().id() == QMetaType::QDateTime) {
        when = value.toDateTime();
    } else if (value.metaType().id() == QMetaType::QDate) {
        when = value.toDate().startOfDay();
    } else {
        const QString text = value.toString().trimmed();
        when = QDateTime::fromString(text, Qt::ISODate);
        if (!when.isValid())
            when = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (!when.isValid())
            return value.toString();
    }
    return when.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

int MessagesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int MessagesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant MessagesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= ColumnCount)
        return QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return QVariant();
    QVariant value = m_rows[index.row()][index.column()];
    // While the query holds an unwritten edit, its current row's Dedica cell shows the query's
    // value, not the copy made before the edit. A failing read keeps the copy.
    if (index.column() == Dedica && m_query.modified() && m_query.recNo() == index.row()) {
        try {
            value = m_query.fieldValue(dedicaColumn());
        } catch (const DbError&) {
        }
    }
    // This comes before the null check because displayDate handles null itself. Only the display
    // role is reformatted; the edit role gets the raw text.
    if (index.column() == Data && role == Qt::DisplayRole)
        return displayDate(value);
    if (value.isNull())
        return QString();
    QString text = value.toString();
    // A 300-character text shows its first 256 characters and an ellipsis. A high surrogate left
    // at the cut is dropped so half of a pair is never shown.
    if (role == Qt::DisplayRole && text.size() > kCellShownChars) {
        text.truncate(kCellShownChars);
        if (text.back().isHighSurrogate())
            text.chop(1);
        text += QChar(0x2026); // …
    }
    return text;
}

QVariant MessagesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole:
        return columnTitle(section);
    case Qt::ForegroundRole:
        return QBrush(kNavy);
    case Qt::BackgroundRole:
        if (section == NomeRadio)
            return QBrush(Qt::white);
        return QVariant();
    case Qt::SizeHintRole:
        return QSize(columnWidth(section), 18);
    default:
        return QVariant();
    }
}

Qt::ItemFlags MessagesModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// The reset brackets change, so views never read rows while the query moves. Both ways out call
// endResetModel, which keeps every beginResetModel matched.
void MessagesModel::reload(const std::function<void()>& change)
{
    beginResetModel();
    try {
        change();
    } catch (const std::exception&) {
        // The rows are read again however change ends; its error goes on to the caller,
        // which tells the owner.
        load();
        endResetModel();
        throw;
    }
    load();
    endResetModel();
}

void MessagesModel::load()
{
    m_rows.clear();
    // A closed query, or one holding an unwritten edit, leaves the copy with no rows.
    if (!m_query.isOpen() || m_query.modified())
        return;
    // The loop moves the cursor over every record, so its place is kept and restored at the end.
    const int current = m_query.recNo();
    const int n = m_query.recordCount();
    m_rows.reserve(n);
    for (int r = 0; r < n; ++r) {
        m_query.moveTo(r);
        std::array<QVariant, ColumnCount> row;
        for (int c = 0; c < ColumnCount; ++c) {
            try {
                row[c] = m_query.fieldValue(columnName(c));
            } catch (const DbError&) {
                // A result without that column shows an empty cell.
            }
        }
        m_rows.append(row);
    }
    m_query.moveTo(current); // -1 keeps the end-of-data mark
}

void MessagesModel::removeListedRow(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    // Removing one row this way keeps the other rows' selection and scrolling, which a full reset
    // would drop.
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.removeAt(row);
    endRemoveRows();
}

// Replaces the copy's Dedica text for row and repaints that cell without touching the query. A row
// out of range is ignored.
void MessagesModel::setStoredDedica(int row, const QString& text)
{
    if (row < 0 || row >= m_rows.size())
        return;
    m_rows[row][Dedica] = text;
    const QModelIndex cell = index(row, Dedica);
    emit dataChanged(cell, cell);
}

// Only repaints the cell, so data() reads it again, taking the query's pending value if the row is
// current and modified.
void MessagesModel::dedicaEdited(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    const QModelIndex cell = index(row, Dedica);
    emit dataChanged(cell, cell);
}

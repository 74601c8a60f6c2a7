/*
 * Serves a report table to Qt views straight from one stored copy, which set_table swaps between
 * the begin and end reset calls so that views drop their old indexes.
 */
#include "ui/report/report_table_model.h"

ReportTableModel::ReportTableModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

ReportTableModel::~ReportTableModel() = default;

void ReportTableModel::set_table(shift_report_document::ReportTable table)
{
    beginResetModel();
    m_table = std::move(table);
    // Without a header there would be no column, and the view could not show this placeholder.
    if (m_table.header.isEmpty())
        m_table.header = {QStringLiteral("暂无记录")};
    endResetModel();
}

int ReportTableModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_table.rows.size());
}

int ReportTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_table.header.size());
}

QVariant ReportTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const QStringList &row = m_table.rows.at(index.row());
    // A row shorter than the header yields empty cells.
    return index.column() < row.size() ? row.at(index.column()) : QString();
}

QVariant ReportTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section >= m_table.header.size())
        return {};
    return m_table.header.at(section);
}

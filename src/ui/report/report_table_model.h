#pragma once

#include "core/shift_report_document.h"

#include <QAbstractTableModel>

// One of the report's long tables for an item view: rows are handed out as
// they are shown, so thousands of rows cost nothing on the GUI thread.
class ReportTableModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit ReportTableModel(QObject *parent = nullptr);
    ~ReportTableModel() override;
    Q_DISABLE_COPY_MOVE(ReportTableModel)

    void set_table(shift_report_document::ReportTable table);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    shift_report_document::ReportTable m_table;
};

# Precompiled headers: the Qt, JSON and SQLite headers nearly every file includes are parsed
# once per target instead of once per file. Only headers from outside the project, so editing
# a project header never rebuilds a precompiled one. DASHBOARD_PCH=OFF builds without them
# (a file that forgot an include it needs shows up there).
option(DASHBOARD_PCH "Precompile the heavy external headers" ON)

set(DASHBOARD_PCH_STD
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstring> <exception> <functional>
    <limits> <memory> <mutex> <optional> <stdexcept> <string> <string_view> <thread> <utility>
    <vector>)
set(DASHBOARD_PCH_QT_CORE
    <QByteArray> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QHash> <QList>
    <QMetaObject> <QMutex> <QObject> <QPointer> <QRegularExpression> <QSet> <QString>
    <QStringList> <QThread> <QTimer>)
set(DASHBOARD_PCH_QT_WIDGETS
    <QApplication> <QColor> <QComboBox> <QDialog> <QEvent> <QFontMetrics> <QFrame>
    <QGraphicsDropShadowEffect> <QGridLayout> <QGroupBox> <QHBoxLayout> <QKeyEvent> <QLabel>
    <QLineEdit> <QMessageBox> <QPainter> <QPixmap> <QPushButton> <QScrollArea> <QStyle>
    <QVBoxLayout> <QWidget>)
set(DASHBOARD_PCH_JSON <nlohmann/json.hpp>)
set(DASHBOARD_PCH_SQLITE <SQLiteCpp/SQLiteCpp.h>)
set(DASHBOARD_PCH_TEST <QtTest> <QSignalSpy> <QTemporaryDir>)

# dashboard_pch(<target> <list names>...): the target gets its own precompiled header of the
# named lists.
function(dashboard_pch target)
    if(NOT DASHBOARD_PCH)
        return()
    endif()
    set(headers)
    foreach(list IN LISTS ARGN)
        list(APPEND headers ${DASHBOARD_PCH_${list}})
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# dashboard_pch_reuse(<target> <host>): the target compiles with the host's precompiled header.
# Both must see the same compile options and definitions, or GCC refuses the header (and
# -Werror turns its -Winvalid-pch warning into a failed build).
function(dashboard_pch_reuse target host)
    if(DASHBOARD_PCH)
        target_precompile_headers(${target} REUSE_FROM ${host})
    endif()
endfunction()

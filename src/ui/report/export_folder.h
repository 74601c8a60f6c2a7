#pragma once

#include <QString>

namespace export_folder {

// Where an export's folder dialog opens: the user's documents folder when it
// exists, else the home folder. A dialog preset to a folder that is not
// there says "目录未找到" before the nurse has chosen anything.
QString start_directory();

} // namespace export_folder

#pragma once

#include "build_info.h"
#include "json.h"

#include <QString>

// Application identity: one set of constants per build.
namespace app_info {

// The project version in CMakeLists.txt; the package carries the same number.
inline constexpr const char *APP_VERSION = build_info::VERSION;
inline constexpr const char *APP_NAME = "诺维婴宁安眠台";
inline constexpr const char *APP_ORGANIZATION = "诺维电子有限公司";
inline constexpr const char *APP_BUNDLE_ID = "com.nuvea.DashBoard";
inline constexpr const char *BUILD_DATE = "2025-12-04";
inline constexpr const char *BUILD_TYPE = "Release";

QString get_version();
QString get_app_name();
QString get_organization();
QString get_bundle_id();
QString get_build_date();
Json get_version_info();

} // namespace app_info

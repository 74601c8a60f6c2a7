/*
 * Turns the compile-time identity constants into QString values decoded as UTF-8, which the
 * Chinese name and organization need, and gathers them with the build type in one JSON object.
 */
#include "app_info.h"

namespace app_info {

QString get_version() { return QString::fromUtf8(APP_VERSION); }
QString get_app_name() { return QString::fromUtf8(APP_NAME); }
QString get_organization() { return QString::fromUtf8(APP_ORGANIZATION); }
QString get_bundle_id() { return QString::fromUtf8(APP_BUNDLE_ID); }
QString get_build_date() { return QString::fromUtf8(BUILD_DATE); }

// Members keep this order, since Json is the ordered variant.
Json get_version_info()
{
    Json info = Json::object();
    info["version"] = APP_VERSION;
    info["app_name"] = APP_NAME;
    info["organization"] = APP_ORGANIZATION;
    info["bundle_id"] = APP_BUNDLE_ID;
    info["build_date"] = BUILD_DATE;
    info["build_type"] = BUILD_TYPE;
    return info;
}

} // namespace app_info

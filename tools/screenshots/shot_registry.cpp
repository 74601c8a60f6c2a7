#include "shot_registry.h"

namespace shots {

namespace {

std::vector<Shot> &registry()
{
    // Function-local so registration from any translation unit's static
    // initialiser finds it constructed.
    static std::vector<Shot> list;
    return list;
}

} // namespace

bool add(Shot shot)
{
    registry().push_back(std::move(shot));
    return true;
}

const std::vector<Shot> &all()
{
    return registry();
}

} // namespace shots

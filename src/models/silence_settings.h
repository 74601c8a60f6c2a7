#pragma once

#include "models/device_enums.h"

#include <optional>

// Where a device record reads how long a silence of each category lasts. The
// settings store implements it, so the record needs nothing above its layer.
class SilenceSettings
{
public:
    virtual ~SilenceSettings() = default;

    // Minutes stored for the category; nullopt when none is stored or the
    // stored value is not a number.
    virtual std::optional<double> silence_minutes(AlarmCategory category) const = 0;

protected:
    SilenceSettings() = default;
    SilenceSettings(const SilenceSettings &) = default;
    SilenceSettings &operator=(const SilenceSettings &) = default;
};

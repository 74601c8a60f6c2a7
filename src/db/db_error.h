#pragma once

#include <stdexcept>
#include <string>

// Thrown where the history database cannot be opened, initialised or
// migrated. what() is UTF-8 text fit for the log and the error box.
class DatabaseError : public std::runtime_error
{
public:
    explicit DatabaseError(const std::string &message)
        : std::runtime_error(message)
    {
    }
};

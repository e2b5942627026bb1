#pragma once
// One number from a /proc file of "Key: value" lines, such as VmRSS: in status; 0 when absent.

#include <fstream>
#include <string>

inline long procField(const std::string &file, const std::string &name)
{
    std::ifstream f(file);
    std::string key;
    long value = 0;
    while (f >> key) {
        if (key == name) {
            f >> value;
            return value;
        }
        std::getline(f, key);
    }
    return 0;
}

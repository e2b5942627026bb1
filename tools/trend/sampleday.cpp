// trend-sampleday: writes plausible day logs from the device simulator's room model, for the
// README's pictures and for trying the trend without days of waiting. The room is held by its
// controller while the set-points follow a day and night schedule; on working days the PC sleeps
// over lunch, which leaves a hole in the log, and it stays off on Sundays, which leaves a day out.
//
//   trend-sampleday > 240315.txt              one day, on standard output
//   trend-sampleday FOLDER [yymmdd [DAYS]]    DAYS days (7) ending with yymmdd (240315) in FOLDER
#include "thermo_model.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <sys/stat.h>

namespace {

// One day: the weather outside changes from day to day, the schedule does not.
void writeDay(std::FILE *out, int dayIndex, bool workingDay)
{
    devsim::ModelParams weather;
    weather.ambientTemp = 15.0 + ((dayIndex * 7) % 5) - 2.0;
    weather.ambientHum = 70.0 - ((dayIndex * 3) % 4) * 4.0;
    devsim::ThermoModel room(weather);
    const int sampleSeconds = 120;
    // The room has been running through the evening before: start at midnight in its night state.
    for (int second = -3600; second < 24 * 3600; ++second) {
        const int minute = second < 0 ? 0 : second / 60;
        // Day set-points from 06:30 to 22:00, drier air in the working hours.
        const bool day = minute >= 6 * 60 + 30 && minute < 22 * 60;
        const bool working = workingDay && minute >= 9 * 60 && minute < 17 * 60;
        room.setSetPoint(devsim::ThermoModel::TempLow, day ? 20.5 : 17.0);
        room.setSetPoint(devsim::ThermoModel::TempHigh, day ? 24.0 : 26.0);
        room.setSetPoint(devsim::ThermoModel::HumLow, 40.0);
        room.setSetPoint(devsim::ThermoModel::HumHigh, working ? 55.0 : 62.0);
        room.step();
        const bool asleep = workingDay && minute >= 12 * 60 + 35 && minute < 13 * 60 + 20;
        if (second < 0 || second % sampleSeconds != 0 || asleep)
            continue;
        std::fprintf(out, "\"%02d:%02d\",%s,%s,%s,%s,%s,%s\r\n", minute / 60, minute % 60,
                     devsim::formatValue(room.temperature()).c_str(),
                     devsim::formatValue(room.setPoint(devsim::ThermoModel::TempLow)).c_str(),
                     devsim::formatValue(room.setPoint(devsim::ThermoModel::TempHigh)).c_str(),
                     devsim::formatValue(room.humidity()).c_str(),
                     devsim::formatValue(room.setPoint(devsim::ThermoModel::HumLow)).c_str(),
                     devsim::formatValue(room.setPoint(devsim::ThermoModel::HumHigh)).c_str());
    }
}

} // namespace

const char Usage[] = "usage: trend-sampleday [FOLDER [yymmdd [DAYS]]]\n"
                     "Writes a day's log from the simulator's room model: on standard output, or DAYS days\n"
                     "(7) ending with yymmdd (240315) into FOLDER, made if missing; Sundays are left out.\n";

int main(int argc, char **argv)
{
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(Usage, stdout);
        return 0;
    }
    // An option of any other name is a slip, not a folder to write a week into.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "trend-sampleday: unknown option %s\n%s", argv[i], Usage);
            return 2;
        }
    if (argc == 1) {
        writeDay(stdout, 0, true);
        return 0;
    }
    const std::string folder = argv[1];
    const std::string end = argc > 2 ? argv[2] : "240315";
    const int days = argc > 3 ? std::atoi(argv[3]) : 7;
    if (argc > 4 || end.size() != 6 || end.find_first_not_of("0123456789") != std::string::npos || days < 1 ||
        days > 3660) {
        std::fputs(Usage, stderr);
        return 2;
    }
    mkdir(folder.c_str(), 0777); // one that is there already is as good
    std::tm noon{};
    noon.tm_year = 100 + std::stoi(end.substr(0, 2));
    noon.tm_mon = std::stoi(end.substr(2, 2)) - 1;
    noon.tm_mday = std::stoi(end.substr(4, 2));
    noon.tm_hour = 12;
    const std::time_t last = timegm(&noon);
    for (int i = days - 1; i >= 0; --i) {
        const std::time_t when = last - std::time_t(i) * 24 * 3600;
        std::tm date{};
        gmtime_r(&when, &date);
        if (date.tm_wday == 0)
            continue; // Sunday: the PC stays off
        char name[48];
        std::snprintf(name, sizeof name, "/%02d%02d%02d.txt", date.tm_year % 100, date.tm_mon + 1,
                      date.tm_mday);
        std::FILE *out = std::fopen((folder + name).c_str(), "wb");
        if (!out) {
            std::perror((folder + name).c_str());
            return 1;
        }
        writeDay(out, date.tm_yday, date.tm_wday != 6);
        if (std::fclose(out) != 0) {
            std::perror((folder + name).c_str());
            return 1;
        }
    }
    return 0;
}

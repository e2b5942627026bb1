// trend-sampleday: writes a plausible day's log from the device simulator's room model, for the
// README's picture and for trying the trend without a day of waiting. The room is held by its
// controller while the set-points follow a day and night schedule; the PC sleeps over lunch,
// which leaves a hole in the log.
//
//   trend-sampleday > 240315.txt
#include "thermo_model.h"

#include <cstdio>
#include <string>

int main()
{
    devsim::ThermoModel room(devsim::ModelParams{});
    const int sampleSeconds = 120;
    // The room has been running through the evening before: start at midnight in its night state.
    for (int second = -3600; second < 24 * 3600; ++second) {
        const int minute = second < 0 ? 0 : second / 60;
        // Day set-points from 06:30 to 22:00, drier air in the working hours.
        const bool day = minute >= 6 * 60 + 30 && minute < 22 * 60;
        const bool working = minute >= 9 * 60 && minute < 17 * 60;
        room.setSetPoint(devsim::ThermoModel::TempLow, day ? 20.5 : 17.0);
        room.setSetPoint(devsim::ThermoModel::TempHigh, day ? 24.0 : 26.0);
        room.setSetPoint(devsim::ThermoModel::HumLow, 40.0);
        room.setSetPoint(devsim::ThermoModel::HumHigh, working ? 55.0 : 62.0);
        room.step();
        const bool asleep = minute >= 12 * 60 + 35 && minute < 13 * 60 + 20;
        if (second < 0 || second % sampleSeconds != 0 || asleep)
            continue;
        std::printf("\"%02d:%02d\",%s,%s,%s,%s,%s,%s\r\n", minute / 60, minute % 60,
                    devsim::formatValue(room.temperature()).c_str(),
                    devsim::formatValue(room.setPoint(devsim::ThermoModel::TempLow)).c_str(),
                    devsim::formatValue(room.setPoint(devsim::ThermoModel::TempHigh)).c_str(),
                    devsim::formatValue(room.humidity()).c_str(),
                    devsim::formatValue(room.setPoint(devsim::ThermoModel::HumLow)).c_str(),
                    devsim::formatValue(room.setPoint(devsim::ThermoModel::HumHigh)).c_str());
    }
    return 0;
}

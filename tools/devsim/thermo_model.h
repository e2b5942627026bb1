// A toy room with a two-stage temperature and humidity controller.
//
// The model advances in fixed steps of one model second, so that the same
// sequence of commands at the same step indices always yields the same
// readings: end-to-end tests can rely on the direction of change without
// having to guess at wall-clock jitter.
#pragma once

#include <array>
#include <string>

namespace devsim {

struct ModelParams {
    double ambientTemp = 15.0;
    double ambientHum = 70.0;
};

class ThermoModel {
public:
    enum SetPoint { TempLow = 0, TempHigh = 1, HumLow = 2, HumHigh = 3 };
    enum Output { Heater = 0, Cooler = 1, Humidifier = 2, Dryer = 3 };

    explicit ThermoModel(const ModelParams &params);

    void step();

    double temperature() const { return m_temp; }
    double humidity() const { return m_hum; }
    bool output(Output o) const { return m_out[o]; }
    double setPoint(SetPoint s) const { return m_sv[s]; }

    // The controller reacts at once, as the real device re-evaluates its
    // relays whenever a threshold changes rather than waiting a cycle.
    void setSetPoint(SetPoint s, double value);

private:
    void control();

    ModelParams m_params;
    double m_temp = 21.0;
    double m_hum = 50.0;
    std::array<double, 4> m_sv{18.0, 25.0, 40.0, 60.0};
    std::array<bool, 4> m_out{};
};

// Readings are shown with at most one decimal and a '.' separator whatever
// the process locale is; whole values carry no decimal point.
std::string formatValue(double v);

// Accepts both '.' and ',' as the decimal separator because monitors running
// under a comma locale send "25,5". Rejects anything that is not a complete,
// finite number.
bool parseValue(const std::string &text, double &out);

} // namespace devsim

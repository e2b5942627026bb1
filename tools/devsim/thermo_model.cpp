#include "thermo_model.h"

#include "text/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace devsim {

namespace {
// Strong enough that a changed set-point shows up within a few samples, weak
// enough that the relays do not chatter on every step.
constexpr double kLeak = 0.02;    // fraction of the gap to ambient per second
constexpr double kHeatRate = 0.5; // degC per second with heater or cooler on
constexpr double kHumRate = 1.0;  // %RH per second with humidifier or dryer on
constexpr double kHyst = 0.5;     // same band for both quantities

// Classic two-point switch: on beyond the threshold, off only once the value
// has come back by the hysteresis, unchanged in between.
bool hysteresis(bool on, bool tooFar, bool backEnough)
{
    if (tooFar)
        return true;
    if (backEnough)
        return false;
    return on;
}
} // namespace

ThermoModel::ThermoModel(const ModelParams &params) : m_params(params)
{
    control();
}

void ThermoModel::step()
{
    m_temp += kLeak * (m_params.ambientTemp - m_temp);
    if (m_out[Heater])
        m_temp += kHeatRate;
    if (m_out[Cooler])
        m_temp -= kHeatRate;

    m_hum += kLeak * (m_params.ambientHum - m_hum);
    if (m_out[Humidifier])
        m_hum += kHumRate;
    if (m_out[Dryer])
        m_hum -= kHumRate;
    m_hum = std::clamp(m_hum, 0.0, 100.0);

    control();
}

void ThermoModel::setSetPoint(SetPoint s, double value)
{
    m_sv[s] = value;
    control();
}

void ThermoModel::control()
{
    m_out[Heater] = hysteresis(m_out[Heater], m_temp<m_sv[TempLow], m_temp> m_sv[TempLow] + kHyst);
    m_out[Cooler] = hysteresis(m_out[Cooler], m_temp > m_sv[TempHigh], m_temp < m_sv[TempHigh] - kHyst);
    m_out[Humidifier] = hysteresis(m_out[Humidifier], m_hum<m_sv[HumLow], m_hum> m_sv[HumLow] + kHyst);
    m_out[Dryer] = hysteresis(m_out[Dryer], m_hum > m_sv[HumHigh], m_hum < m_sv[HumHigh] - kHyst);
}

std::string formatValue(double v)
{
    double r = std::round(v * 10.0) / 10.0;
    if (r == 0.0)
        r = 0.0; // never print "-0"
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 1);
    std::string s(buf, res.ptr);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s;
}

bool parseValue(const std::string &text, double &out)
{
    std::string t = text;
    std::replace(t.begin(), t.end(), ',', '.');
    const auto v = quorvane::text::readDecimal(t);
    if (!v)
        return false;
    out = *v;
    return true;
}

} // namespace devsim

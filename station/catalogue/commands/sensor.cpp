// The station verb for the sensors (cmd 21): "sensor NAME|TYPE", by the platform's type numbers.
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// A sensor may be given by name or by type number; typeOf reduces both to a number, which
// encodeSensor sends and decodeSensor reports. kSensorTypes feeds the accepted words, the lookup
// and the messages, so one new row serves all three.
constexpr long SENSOR_TYPE_MAX = 255;
constexpr uint8_t SENSOR_PASS = 0;
constexpr size_t SENSOR_VERDICT_BYTES = 1;

// The platform's sensor types, by number.
const struct {
    const char* name;
    int type;
} kSensorTypes[] = {
    {"accelerometer", 1}, {"magnetic_field", 2},       {"orientation", 3},     {"gyroscope", 4},
    {"light", 5},         {"pressure", 6},             {"temperature", 7},     {"proximity", 8},
    {"gravity", 9},       {"linear_acceleration", 10}, {"rotation_vector", 11}, {"relative_humidity", 12},
    {"ambient_temperature", 13},
};

// Called when the verb is registered, to give the ArgSpec its list of allowed words.
std::vector<std::string> sensorNames() {
    std::vector<std::string> out;
    for (const auto& t : kSensorTypes) out.push_back(t.name);
    return out;
}

int typeOf(const Args& a) {
    // A typed number leaves words empty and sits in ints, so "sensor 5" and "sensor light" both
    // give 5.
    if (a.words.empty()) return static_cast<int>(a.ints.at(0));
    for (const auto& t : kSensorTypes)
        if (a.words[0] == t.name) return t.type;
    return -1;  // checkArgs lets no other word through
}

// Numbers without a table row are allowed too: 5 gives "light (type 5)", 40 gives "sensor type
// 40".
std::string nameOf(int type) {
    for (const auto& t : kSensorTypes)
        if (t.type == type) return std::string(t.name) + " (type " + std::to_string(type) + ")";
    return "sensor type " + std::to_string(type);
}

Request encodeSensor(const Args& a) {
    return {CMD_SENSOR, {static_cast<uint8_t>(typeOf(a))}, {}, {SENSOR_VERDICT_BYTES}};
}

// One byte: 0 when the sensor was switched on, 1 when not.
Decoded decodeSensor(const Args& a, const Reply& reply) {
    int type = typeOf(a);
    Decoded d = resultDecoded(reply);
    if (!needBytes(d, reply, SENSOR_VERDICT_BYTES, "sensor verdict")) return d;
    // The verdict is in the data byte, not in the result, so d.ok is overwritten with it below.
    bool passed = reply.data[0] == SENSOR_PASS;
    // Set before the verdict is acted on, so a failed sensor still reports its type.
    d.value = {{"type", type}, {"passed", passed}};
    d.ok = passed;
    if (passed)
        d.text = nameOf(type) + " switched on and off";
    else
        d.error = nameOf(type) + " failed: the handset has no such sensor, or neither its sensors module nor the "
                                 "sensor service could switch it on";
    return d;
}

}  // namespace

// The one argument takes either form: the names from the table, or a number from 0 to
// SENSOR_TYPE_MAX, the most that the single payload byte can hold.
void addSensorCommands(std::vector<CommandSpec>& out) {
    out.push_back({"sensor",
                   {{"TYPE", sensorNames(), 0, SENSOR_TYPE_MAX}},
                   "switch the first sensor of a type on and off (cmd 21), by name or type number: type, passed",
                   encodeSensor,
                   decodeSensor,
                   {{"type", FieldType::Integer, ""}, {"passed", FieldType::Boolean, ""}},
                   std::nullopt});
}

}  // namespace station

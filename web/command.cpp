// Checking the page's control requests.
#include "web/command.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "sim/realtime.h"

namespace web {

namespace {

// Checks a control request's JSON body in full and turns it into a Command, or throws BadRequest
// with a text for the sender. parse_command chooses the checks by kind: object_of() settles that
// the body is a JSON object, only_keys() refuses extra fields, and number() fetches and bounds
// each value. An input ends up as one line of source text rather than as separate numbers. One
// table ties kinds to paths and another ties host states to names, and each is read in both
// directions.
constexpr double kMaxVolts = 3.3;
constexpr double kMaxHz = 1000.0;        // far above what a 13 Hz sampler can show
constexpr double kMaxSeconds = 1e7;      // as --seconds
// The pace, as --realtime takes it: from a hundredth of real time to a million times faster,
// or 0 (as fast as the host can).
using sim::kFastestRatio;
using sim::kSlowestRatio;

struct PathOf {
  Command::Kind kind;
  const char* path;
};
// A new Kind needs a row here, or command_kind() never returns it.
constexpr PathOf kPaths[] = {
    {Command::Kind::input, "/input"},
    {Command::Kind::host, "/host"},
    {Command::Kind::pause, "/pause"},
    {Command::Kind::resume, "/resume"},
    {Command::Kind::ratio, "/ratio"},
    {Command::Kind::power_cycle, "/power-cycle"},
    {Command::Kind::usb_touch_1200, "/usb-touch-1200"},
};

struct HostName {
  HostState state;
  const char* name;
};
constexpr HostName kHostNames[] = {
    {HostState::reading, "reading"},
    {HostState::stops_reading, "stops-reading"},
    {HostState::closed, "closed"},
    {HostState::unplugged, "unplugged"},
};

// The shortest text that reads back as the same double.
std::string number_text(double v) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof(text), v);
  return std::string(text, result.ptr);
}

using Json = nlohmann::json;

Json object_of(const std::string& body, bool may_be_empty) {
  if (may_be_empty && body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // With exceptions off, a syntax error comes back as a discarded value, so it leaves as a
  // BadRequest like the other bad bodies. An empty body is a syntax error too, unless may_be_empty
  // let it pass above.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) throw BadRequest("the body is not JSON");
  if (!json.is_object()) throw BadRequest("the body is not a JSON object");
  return json;
}

// Every key of `json` must be one of `keys`.
void only_keys(const Json& json, std::initializer_list<const char*> keys) {
  // Callers run this before number(), so a const input with the key 'volt' is reported as having
  // an unknown field 'volt', not as missing 'volts'.
  for (const auto& item : json.items()) {
    bool known = false;
    for (const char* key : keys) known = known || item.key() == key;
    if (!known) throw BadRequest("unknown field '" + item.key() + "'");
  }
}

double number(const Json& json, const char* key, double low, double high, bool low_open = false) {
  const auto it = json.find(key);
  if (it == json.end()) throw BadRequest(std::string("missing field '") + key + "'");
  if (!it->is_number()) throw BadRequest(std::string("'") + key + "' is not a number");
  const double v = it->get<double>();
  // NaN fails every ordered comparison, so the range test alone would let it through. With
  // low_open the lower bound itself is refused: hz 0 is outside (0, 1000], while volts 0 is inside
  // [0, 3.3].
  if (!std::isfinite(v) || v > high || (low_open ? v <= low : v < low))
    throw BadRequest(std::string("'") + key + "' " + number_text(v) + " is outside " + (low_open ? "(" : "[") +
                     number_text(low) + ", " + number_text(high) + "]");
  return v;
}

std::string input_source(const Json& json) {
  const auto kind = json.find("kind");
  if (kind == json.end() || !kind->is_string()) throw BadRequest("missing field 'kind' (const, sine, square or ramp)");
  const std::string k = kind->get<std::string>();
  if (k == "const") {
    only_keys(json, {"kind", "volts"});
    return "const:" + number_text(number(json, "volts", 0, kMaxVolts));
  }
  if (k == "sine") {
    only_keys(json, {"kind", "mean", "amplitude", "hz"});
    const double mean = number(json, "mean", 0, kMaxVolts), amplitude = number(json, "amplitude", 0, kMaxVolts);
    // Mean 1.65, amplitude 0.5 and hz 2 give sine:1.65,0.5,2. Only their order tells the values
    // apart in this text.
    return "sine:" + number_text(mean) + "," + number_text(amplitude) + "," + number_text(number(json, "hz", 0, kMaxHz, true));
  }
  if (k == "square") {
    only_keys(json, {"kind", "low", "high", "hz"});
    const double low = number(json, "low", 0, kMaxVolts), high = number(json, "high", 0, kMaxVolts);
    return "square:" + number_text(low) + "," + number_text(high) + "," + number_text(number(json, "hz", 0, kMaxHz, true));
  }
  if (k == "ramp") {
    only_keys(json, {"kind", "from", "to", "seconds"});
    const double from = number(json, "from", 0, kMaxVolts), to = number(json, "to", 0, kMaxVolts);
    return "ramp:" + number_text(from) + "," + number_text(to) + "," +
           number_text(number(json, "seconds", 0, kMaxSeconds, true));
  }
  throw BadRequest("input kind '" + k + "': expected const, sine, square or ramp");
}

}  // namespace

const char* host_state_name(HostState state) {
  for (const HostName& each : kHostNames)
    if (each.state == state) return each.name;
  return "?";
}

const char* command_path(Command::Kind kind) {
  for (const PathOf& each : kPaths)
    if (each.kind == kind) return each.path;
  return "";
}

bool command_kind(const std::string& path, Command::Kind& kind) {
  // The path must match a row exactly; without a match, kind is left as it was.
  for (const PathOf& each : kPaths)
    if (path == each.path) {
      kind = each.kind;
      return true;
    }
  return false;
}

Command parse_command(Command::Kind kind, const std::string& body) {
  Command command;
  command.kind = kind;
  switch (kind) {
    case Command::Kind::input:
      command.input = input_source(object_of(body, false));
      break;
    case Command::Kind::host: {
      const Json json = object_of(body, false);
      only_keys(json, {"state"});
      const auto state = json.find("state");
      if (state == json.end() || !state->is_string()) throw BadRequest("missing field 'state'");
      bool known = false;
      for (const HostName& each : kHostNames)
        if (state->get<std::string>() == each.name) command.host = each.state, known = true;
      if (!known)
        throw BadRequest("host state '" + state->get<std::string>() +
                         "': expected reading, stops-reading, closed or unplugged");
      break;
    }
    case Command::Kind::ratio: {
      const Json json = object_of(body, false);
      only_keys(json, {"ratio"});
      command.ratio = number(json, "ratio", 0, kFastestRatio);
      // number() has already bounded the ratio to 0 and up, but between 0 and the slowest pace
      // lies a gap: 0.001 passes there and is refused here, being neither 0 nor at least a
      // hundredth.
      if (command.ratio != 0 && command.ratio < kSlowestRatio)
        throw BadRequest("'ratio' " + number_text(command.ratio) + " is neither 0 (as fast as the host can) nor in [" +
                         number_text(kSlowestRatio) + ", " + number_text(kFastestRatio) + "]");
      break;
    }
    default:
      // These kinds take no arguments, so the body may be blank or an empty object, and a field of
      // whatever name is unknown against the empty list. A Kind added without a case of its own
      // lands here too.
      only_keys(object_of(body, true), {});
      break;
  }
  return command;
}

}  // namespace web

// The logger's core without a process: a recorded stream (a line cut by the opening, garbage,
// a foreign line, bytes that are not UTF-8, a reset in the middle, the display-failure
// message) turned into CSV rows, events and JSON lines, and the figures of the summary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "log/figures.h"
#include "log/session.h"
#include "log/writers.h"
#include "sim/text.h"

namespace {

using logger::EventKind;

// The line as the device sends it, CR LF included. The filtered value and the volts are passed as
// text, so trailing zeros such as "0.00" reach the parser and the checks exactly as given.
std::string report(int raw, int calibrated, const char* filtered, const char* volts) {
  return "原始ADC值: " + std::to_string(raw) + "  零点校准后ADC值: " + std::to_string(calibrated) +
         "  卡尔曼滤波后ADC: " + filtered + "  计算最终电压: " + volts + "V\r\n";
}

// Kept outside recorded() because the expected event details are built from these same strings
// with sim::excerpt.
const std::string lines[] = {
    "DC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",       // cut by the opening
    "原始ADC值: 537  零点校准后ADC值: 5#0  卡尔曼滤波后ADC: 498.54  计算最终电压: 1.6640V",  // garbled
};

// What a PC that opened the port late, kept it through a reset and met some noise receives.
std::string recorded() {
  // Ten lines end with CR LF here: four good reports, four unreadable ones, one calibration and
  // one display failure. The counts checked below depend on this mix, so a line added here changes
  // them.
  std::string s;
  s += lines[0] + "\r\n";
  s += report(537, 500, "495.05", "1.6523");
  s += report(537, 500, "497.63", "1.6609");
  s += "\xff\xfe\x80 line noise\r\n";  // not UTF-8
  s += lines[1] + "\r\n";
  s += "AT+GMR\r\n";             // something else on the port
  // It comes after report lines, and that is what makes this calibration count as a reset.
  s += "零点校准值: 12.50\r\n";  // the device started again
  s += report(20, 0, "0.00", "0.0000");
  s += report(1023, 999, "989.12", "3.3013");
  s += "SSD1306初始化失败\r\n";
  // Without a line end this stays in pending() and enters neither the line count nor the
  // unreadable count.
  s += "原始ADC值: 5";  // still arriving
  return s;
}

// Copies what the session reports into two lists. The order within each list can be checked, but
// not how readings and events interleave.
struct Captured : logger::Recorder {
  std::vector<logger::Reading> readings;
  std::vector<logger::Event> events;
  void reading(const logger::Reading& r) override { readings.push_back(r); }
  void event(const logger::Event& e) override { events.push_back(e); }
};

// The first number is host time in Unix milliseconds, 2025-12-22T03:55:23.123Z; the second is the
// seconds column.
const logger::Stamp kAt{1766375723123, 2.5};

TEST(LogSession, ARecordedStreamGivesOneRowPerReportLineAndAnEventForEverythingElse) {
  logger::Session session;
  Captured got;
  session.add(&got);
  // Opening before the first feed is what gives a bad first line the "first line after opening: "
  // prefix. With false as the last argument no port_opened event is expected; the reopenings
  // further down pass true and do expect one.
  session.opened("/dev/ttyACM0", kAt, false);
  const std::string s = recorded();
  session.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), kAt);

  ASSERT_EQ(got.readings.size(), 4u);
  EXPECT_EQ(got.readings[0].report.volts_text, "1.6523");
  EXPECT_EQ(got.readings[1].report.filtered_text, "497.63");
  EXPECT_EQ(got.readings[3].report.raw, 1023);

  // In order of arrival. Bytes that are not UTF-8 are expected as upper-case \xNN escapes, and a
  // reset carries the new zero offset as the device wrote it.
  struct Expected {
    EventKind kind;
    std::string detail;
  } expected[] = {
      {EventKind::unreadable, "first line after opening: " + sim::excerpt(lines[0])},
      {EventKind::unreadable, "\\xFF\\xFE\\x80 line noise"},
      {EventKind::unreadable, sim::excerpt(lines[1])},
      {EventKind::unreadable, "AT+GMR"},
      {EventKind::reset, "12.50"},
      {EventKind::display_failure, "SSD1306初始化失败"},
  };
  // The sizes must agree before the loop, which indexes expected by the number of events received.
  ASSERT_EQ(got.events.size(), std::size(expected));
  for (size_t i = 0; i < got.events.size(); ++i) {
    EXPECT_EQ(got.events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(got.events[i].detail, expected[i].detail) << i;
  }

  // 4 reports + 4 unreadable + 1 calibration + 1 display failure make the 10 lines. The reset is
  // no eleventh line: it is the calibration line counted a second time under another heading.
  const logger::Figures& f = session.figures();
  EXPECT_EQ(f.lines, 10u) << "the line still arriving is not counted";
  EXPECT_EQ(f.reports, 4u);
  EXPECT_EQ(f.unreadable, 4u);
  EXPECT_EQ(f.calibrations, 1u);
  EXPECT_EQ(f.resets, 1u);
  EXPECT_EQ(f.display_failures, 1u);
  EXPECT_EQ(session.pending(), "原始ADC值: 5");
}

TEST(LogSession, TheSameRowsWhateverPiecesTheBytesArriveIn) {
  const std::string s = recorded();
  // Each piece size gets a new session and writer, so no half line carries over. The constant
  // stamp keeps arrival times from making the outputs differ, and events are written too, so
  // unreadable lines are compared as well as reports.
  const auto csv_of = [&](size_t piece) {
    std::string out;
    logger::Session session;
    logger::CsvWriter csv([&](const std::string& t) { out += t; }, true);
    session.add(&csv);
    for (size_t at = 0; at < s.size(); at += piece)
      session.feed(reinterpret_cast<const uint8_t*>(s.data()) + at, std::min(piece, s.size() - at), kAt);
    return out;
  };
  const std::string whole = csv_of(s.size());
  // Pieces of one byte split CR from LF and cut through the three-byte Chinese characters; 64
  // leaves several short lines in one piece and cuts others.
  for (size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(csv_of(piece), whole) << piece;
}

TEST(LogSession, TheFirstCalibrationIsNotAResetAndALostPortDropsItsHalfLine) {
  logger::Session session;
  Captured got;
  session.add(&got);
  // Host time stays 0; only the seconds move, to keep the steps in order.
  const auto feed = [&](const std::string& t, double seconds) {
    session.feed(reinterpret_cast<const uint8_t*>(t.data()), t.size(), {0, seconds});
  };
  session.opened("/dev/ttyACM0", {0, 0}, false);
  // No report line precedes this calibration, so it is a plain calibration event. The text ends
  // inside a raw value, ready for the loss in the next step.
  feed("零点校准值: 12.50\r\n" + report(537, 500, "495.05", "1.6523") + "原始ADC值: 53", 1);
  // The loss must discard the pending "原始ADC值: 53". Kept, it would join the "7  ..." that arrives
  // after reopening into a well-formed report of 537 that the device never sent whole.
  session.lost("/dev/ttyACM0", {0, 2});
  session.opened("/dev/ttyACM1", {0, 3}, true);
  feed("7  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V\r\n", 4);
  feed("零点校准值: 0.00\r\n", 5);
  feed(report(20, 0, "0.00", "0.0000"), 6);
  // Back again, and this time the calibration line was missed: the device started anew all the same.
  session.lost("/dev/ttyACM1", {0, 7});
  // Reopening followed directly by a report raises power_up to 3 but gives no reset event, since
  // those come from calibration lines.
  session.opened("/dev/ttyACM1", {0, 8}, true);
  feed(report(20, 0, "0.00", "0.0000"), 9);
  // A calibration line after report lines without the port going: a reset.
  feed("零点校准值: 1.00\r\n" + report(20, 0, "0.00", "0.0000"), 10);

  std::vector<EventKind> kinds;
  for (const auto& e : got.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds,
            (std::vector<EventKind>{EventKind::calibration, EventKind::port_lost, EventKind::port_opened,
                                    EventKind::unreadable, EventKind::reset, EventKind::port_lost,
                                    EventKind::port_opened, EventKind::reset}));
  EXPECT_EQ(got.events[1].detail, "/dev/ttyACM0");
  EXPECT_EQ(got.events[2].detail, "/dev/ttyACM1");
  // rfind with position 0 can match only at the start, so this is a prefix test. The two spaces
  // after 7 show that nothing was put before it.
  EXPECT_EQ(got.events[3].detail.rfind("first line after opening: 7  ", 0), 0u)
      << "the half line before the loss is not glued to the first after: " << got.events[3].detail;
  std::vector<uint64_t> power_ups;
  for (const auto& r : got.readings) power_ups.push_back(r.power_up);
  EXPECT_EQ(power_ups, (std::vector<uint64_t>{1, 2, 3, 4})) << "a return and its calibration line are one start";
  // Of the three calibration lines the first is the initial start, which leaves two resets. The
  // second return had no calibration line and adds to neither count.
  EXPECT_EQ(session.figures().disconnects, 2u);
  EXPECT_EQ(session.figures().calibrations, 3u);
  EXPECT_EQ(session.figures().resets, 2u);
}

TEST(LogSession, TheLineLimitStopsAtExactlyThatManyRowsInsideOneChunk) {
  // The limit counts report lines. Once the third is taken the other seven in the same chunk are
  // left alone, so the line count stops at 3 as well.
  logger::Session session(3);
  Captured got;
  session.add(&got);
  std::string s;
  for (int i = 0; i < 10; ++i) s += report(537, 500, "495.05", "1.6523");
  session.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), kAt);
  EXPECT_TRUE(session.done());
  EXPECT_EQ(got.readings.size(), 3u);
  EXPECT_EQ(session.figures().reports, 3u);
  EXPECT_EQ(session.figures().lines, 3u);
}

TEST(LogWriters, CsvRowsCarryTheHostTimeAndTheValuesAsWritten) {
  std::string csv, events, jsonl;
  logger::Session session;
  logger::CsvWriter rows([&](const std::string& t) { csv += t; }, false);
  logger::EventsWriter ev([&](const std::string& t) { events += t; });
  logger::JsonlWriter json([&](const std::string& t) { jsonl += t; });
  session.add(&rows);
  session.add(&ev);
  session.add(&json);
  const std::string s = "零点校准值: 12.50\r\n" + report(537, 500, "495.05", "1.6523") + "a,\"b\"\r\n";
  // 1.2344 s has a digit below the millisecond, so each output must round it to 1.234.
  session.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), {1766375723123, 1.2344});

  EXPECT_EQ(csv,
            "host_time,seconds,raw,calibrated,filtered,volts,power_up\n"
            "2025-12-22T03:55:23.123Z,1.234,537,500,495.05,1.6523,1\n");
  // The detail a,"b" holds a comma and quotes, so the CSV field is wrapped in quotes and each
  // inner quote doubled.
  EXPECT_EQ(events,
            "host_time,seconds,event,detail\n"
            "2025-12-22T03:55:23.123Z,1.234,calibration,12.50\n"
            "2025-12-22T03:55:23.123Z,1.234,unreadable,\"a,\"\"b\"\"\"\n");

  std::vector<nlohmann::json> objects;
  // Parses each line by itself. The assertion also keeps the loop finite: npos + 1 wraps to 0 and
  // would start again from the beginning.
  for (size_t at = 0; at < jsonl.size();) {
    const size_t eol = jsonl.find('\n', at);
    ASSERT_NE(eol, std::string::npos) << "every object ends its line";
    objects.push_back(nlohmann::json::parse(jsonl.substr(at, eol - at)));
    at = eol + 1;
  }
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]["type"], "calibration");
  // JSON carries the offset as a number, so 12.50 compares as 12.5, while the events file above
  // keeps the device's text.
  EXPECT_EQ(objects[0]["zero_offset"], 12.5);
  EXPECT_EQ(objects[1]["type"], "report");
  EXPECT_EQ(objects[1]["host_time"], "2025-12-22T03:55:23.123Z");
  EXPECT_EQ(objects[1]["seconds"], 1.234);
  EXPECT_EQ(objects[1]["raw"], 537);
  EXPECT_EQ(objects[1]["filtered"], 495.05);
  EXPECT_EQ(objects[1]["volts"], 1.6523);
  EXPECT_EQ(objects[1]["power_up"], 1);
  EXPECT_EQ(objects[2]["detail"], "a,\"b\"");
}

// A recording is read at once: the host's clock says nothing of when its lines were written.
// Its rows are put on the device's own time base instead, one nominal 76 ms cycle a report
// line, and the headers name that time base.
TEST(LogSession, ARecordingIsTimedByTheDevicesNominalCycle) {
  // A limit of 0 lets every report through. The session computes the seconds and the writers name
  // the column, so both must be given the same time base.
  logger::Session session(0, logger::TimeBase::cycles);
  Captured got;
  std::string csv, events, jsonl;
  logger::CsvWriter rows([&](const std::string& t) { csv += t; }, false, logger::TimeBase::cycles);
  logger::EventsWriter ev([&](const std::string& t) { events += t; }, logger::TimeBase::cycles);
  logger::JsonlWriter json([&](const std::string& t) { jsonl += t; }, logger::TimeBase::cycles);
  for (logger::Recorder* r : std::initializer_list<logger::Recorder*>{&got, &rows, &ev, &json}) session.add(r);
  const std::string s = "零点校准值: 12.50\r\n" + report(537, 500, "495.05", "1.6523") +
                        report(537, 500, "497.63", "1.6609") + "零点校准值: 3.00\r\n" + report(20, 0, "0.00", "0.0000");
  // Read at once, as a recording is: every piece arrives at the same instant.
  session.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), kAt);

  ASSERT_EQ(got.readings.size(), 3u);
  // A report's time is the number of reports before it times 0.076 s: 0, 0.076, 0.152. The 2.5 s
  // in kAt plays no part.
  EXPECT_EQ(got.readings[0].at.seconds, 0.0);
  EXPECT_DOUBLE_EQ(got.readings[1].at.seconds, 0.076);
  EXPECT_DOUBLE_EQ(got.readings[2].at.seconds, 0.152);
  EXPECT_EQ(got.readings[2].at.unix_ms, kAt.unix_ms) << "the host time stays when the line was read";
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[0].at.seconds, 0.0);
  EXPECT_DOUBLE_EQ(got.events[1].at.seconds, 0.152) << "the reset after two report lines";

  EXPECT_EQ(csv.substr(0, csv.find('\n')), "host_time,seconds_at_76ms_a_cycle,raw,calibrated,filtered,volts,power_up");
  EXPECT_NE(csv.find("2025-12-22T03:55:23.123Z,0.152,20,0,0.00,0.0000,2\n"), std::string::npos) << csv;
  EXPECT_EQ(events.substr(0, events.find('\n')), "host_time,seconds_at_76ms_a_cycle,event,detail");
  EXPECT_NE(jsonl.find("\"seconds_at_76ms_a_cycle\":0.152,\"raw\":20"), std::string::npos) << jsonl;
  // The closing quote in the pattern keeps it from matching the longer key
  // seconds_at_76ms_a_cycle.
  EXPECT_EQ(jsonl.find("\"seconds\""), std::string::npos) << "no seconds of the host's clock: " << jsonl;

  // The plot says the same on its time axis, and its readings spread along it.
  logger::PlotCollector plot(logger::TimeBase::cycles);
  // A new session, because the first has already counted three reports and would continue from
  // there.
  logger::Session plotted(0, logger::TimeBase::cycles);
  plotted.add(&plot);
  plotted.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), kAt);
  const sim::VoltPlot drawn = plot.plot(plotted.figures(), "t");
  EXPECT_NE(drawn.time_label.find("76 ms"), std::string::npos) << drawn.time_label;
  EXPECT_EQ(drawn.seconds, (std::vector<double>{0.0, 0.076, 0.152}));
  // These figures come from the session timed by cycles, yet the label is the host one: it follows
  // the collector's own time base.
  EXPECT_EQ(logger::PlotCollector().plot(plotted.figures(), "t").time_label, "time since the log started");
}

// The rows of a port are written by hand now; they are byte for byte what printf, gmtime and
// the JSON library wrote for the same readings: many host times and seconds drawn at random
// (ties of the millisecond rounding among them), and every volts and filtered text the device
// can write.
TEST(LogWriters, RowsAreByteForByteWhatPrintfAndTheJsonLibraryWrite) {
  const auto printf_csv = [](const logger::Stamp& at, const sim::Report& v, uint64_t power_up) {
    const time_t t = static_cast<time_t>(at.unix_ms / 1000);
    tm utc = {};
    gmtime_r(&t, &utc);
    char text[256];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ,%.3f,%s,%s,%s,%s,%llu\n", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(at.unix_ms % 1000),
                  at.seconds, v.raw_text.c_str(), v.calibrated_text.c_str(), v.filtered_text.c_str(),
                  v.volts_text.c_str(), static_cast<unsigned long long>(power_up));
    return std::string(text);
  };
  // ordered_json keeps the keys in the order they are set; the plain json type would sort them and
  // the byte comparison would fail.
  const auto library_json = [](const logger::Stamp& at, const sim::Report& v, uint64_t power_up) {
    nlohmann::ordered_json j;
    j["type"] = "report";
    j["host_time"] = logger::iso8601_utc(at.unix_ms);
    // Exact ties may differ between the two formats. For 0.0625 s, round(62.5) gives 63 and JSON
    // gets 0.063, while printf rounds the tie to even and the CSV gets 0.062.
    j["seconds"] = std::round(at.seconds * 1000.0) / 1000.0;
    j["raw"] = v.raw;
    j["calibrated"] = v.calibrated;
    j["filtered"] = v.filtered;
    j["volts"] = v.volts;
    j["power_up"] = power_up;
    return j.dump() + "\n";
  };
  // The fixed seed draws the same values in every run, so a failing index can be reproduced.
  std::mt19937_64 random(20261225);
  std::string csv, jsonl;
  // Assigned, not appended: csv holds just the latest write, so a row must arrive in one call,
  // apart from the header.
  logger::CsvWriter rows([&](const std::string& t) { csv = t; }, false);
  logger::JsonlWriter json([&](const std::string& t) { jsonl = t; });
  // Writes an integer as a fixed-point number: 49505 with 2 decimals is "495.05", and 5 is "0.05"
  // thanks to the zero padding. Only 2 and 4 decimals are provided for.
  const auto decimal = [](uint64_t value, int decimals) {
    const uint64_t scale = decimals == 2 ? 100 : 10000;
    char text[32];
    std::snprintf(text, sizeof(text), "%llu.%0*llu", static_cast<unsigned long long>(value / scale), decimals,
                  static_cast<unsigned long long>(value % scale));
    return std::string(text);
  };
  for (int i = 0; i < 200000; ++i) {
    logger::Reading r;
    // The bound is the first millisecond of 2100, so the years have four digits and the time is
    // never negative, which the division and remainder in printf_csv rely on.
    r.at.unix_ms = static_cast<int64_t>(random() % 4102444800000ull);
    switch (i % 4) {
      case 0:
        r.at.seconds = static_cast<double>(random() % 100000000000ull) / 1000.0;
        break;  // on the millisecond
      case 1:
        r.at.seconds = (static_cast<double>(random() % 2000000) + 0.5) / 1000.0;
        break;  // a tie, near enough
      case 2:
        r.at.seconds = static_cast<double>(random() % 1024) / 1024.0;
        break;  // exact binary ties
      default:
        // Shifting by 11 leaves 53 bits, which a double holds exactly; ldexp then scales them by 1
        // down to 2^-39, giving huge as well as tiny seconds.
        r.at.seconds = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 40));
        break;
    }
    r.report.raw = static_cast<int>(random() % 1024);
    // The + 1 lets calibrated reach raw and avoids a remainder by zero when raw is 0.
    r.report.calibrated = static_cast<int>(random() % (r.report.raw + 1));
    r.report.raw_text = std::to_string(r.report.raw);
    r.report.calibrated_text = std::to_string(r.report.calibrated);
    // The first 102400 rounds walk through 0.00 to 1023.99 without a gap, and the next line does
    // the same for 0.0000 to 3.3999 volts; later rounds draw at random. Fewer rounds than 102400
    // would lose that coverage.
    r.report.filtered_text = decimal(i < 102400 ? static_cast<uint64_t>(i) : random() % 102400, 2);
    r.report.volts_text = decimal(i < 34000 ? static_cast<uint64_t>(i) : random() % 34000, 4);
    r.report.filtered = std::strtod(r.report.filtered_text.c_str(), nullptr);
    r.report.volts = std::strtod(r.report.volts_text.c_str(), nullptr);
    r.power_up = 1 + random() % 1000;
    rows.reading(r);
    json.reading(r);
    ASSERT_EQ(csv, printf_csv(r.at, r.report, r.power_up)) << i;
    ASSERT_EQ(jsonl, library_json(r.at, r.report, r.power_up)) << i;
  }
}

TEST(LogWriters, EventsAsCommentRowsAmongTheReadings) {
  std::string csv;
  logger::Session session;
  logger::CsvWriter rows([&](const std::string& t) { csv += t; }, true);
  session.add(&rows);
  const std::string s = "零点校准值: 12.50\r\n" + report(537, 500, "495.05", "1.6523");
  session.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), {0, 0});
  EXPECT_EQ(csv,
            "host_time,seconds,raw,calibrated,filtered,volts,power_up\n"
            "# 1970-01-01T00:00:00.000Z,0.000,calibration,12.50\n"
            "1970-01-01T00:00:00.000Z,0.000,537,500,495.05,1.6523,1\n");
}

TEST(LogFigures, HostTimeInIso8601UtcWithMilliseconds) {
  // The edges: the epoch itself, a leap day in a century year, and the last millisecond of 2099.
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00.000Z"},
               {951782400999, "2000-02-29T00:00:00.999Z"},
               {1766375723123, "2025-12-22T03:55:23.123Z"},
               {4102444799999, "2099-12-31T23:59:59.999Z"}};
  for (const auto& c : cases) EXPECT_EQ(logger::iso8601_utc(c.ms), c.text);
}

TEST(LogFigures, VoltStatisticsOverTheReportLines) {
  logger::VoltStats stats;
  EXPECT_EQ(stats.stddev(), 0.0);
  for (double v : {1.6523, 1.6609, 1.6640, 0.0, 3.3343}) stats.add(v);
  EXPECT_EQ(stats.count(), 5u);
  EXPECT_EQ(stats.min(), 0.0);
  EXPECT_EQ(stats.max(), 3.3343);
  EXPECT_NEAR(stats.mean(), 1.6623, 1e-12);
  // This is the sample form, dividing by n - 1: the squared deviations sum to about 5.5589, and
  // 5.5589 / 4 has the root 1.1789. Dividing by 5 would give about 1.0544.
  EXPECT_NEAR(stats.stddev(), 1.178869176372001, 1e-12);

  // A million readings around a large mean: the running form does not lose the spread.
  logger::VoltStats steady;
  // The squares sum to about 9 million while the squared deviations sum to only 0.01, so
  // subtracting two large totals would lose precision.
  for (int i = 0; i < 1000000; ++i) steady.add(3.0 + ((i % 2) ? 0.0001 : -0.0001));
  EXPECT_NEAR(steady.stddev(), 0.0001, 1e-9);

  // Filled by hand: 12 lines is more than 5 + 4 + 2, which shows that the summary prints the count
  // it is given.
  logger::Figures f;
  f.lines = 12;
  f.reports = 5;
  f.unreadable = 4;
  f.calibrations = 2;
  f.resets = 1;
  f.seconds = 93.5;
  f.volts = stats;
  const std::string text = logger::summary(f);
  EXPECT_NE(text.find("12 lines: 5 report lines, 4 unreadable, 2 calibrations (1 resets); 93.500 s"), std::string::npos)
      << text;
  EXPECT_NE(text.find("min 0.0000  max 3.3343  mean 1.6623  standard deviation 1.1789"), std::string::npos) << text;
}

}  // namespace

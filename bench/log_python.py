#!/usr/bin/env python3
"""A recording of the device's serial stream turned into voltmon-log's CSV or JSON lines, as a
short Python program would do it with the standard library's csv writer or json module: the
yardstick bench/log_bench.sh measures voltmon-log against.

    log_python.py csv|jsonl RECORDING OUTPUT

Same rows as voltmon-log for a recording: the host time when the line was read, the seconds
at 76 ms a report line, the four values as the device wrote them, the power-up.
"""
import csv
import json
import re
import sys
import time
from datetime import datetime, timezone

REPORT = re.compile(r'原始ADC值: (\d+)  零点校准后ADC值: (\d+)  卡尔曼滤波后ADC: (\d+\.\d\d)  计算最终电压: (\d+\.\d{4})V\r\n')
CALIBRATION = re.compile(r'零点校准值: \d+\.\d\d\r\n')


_second = None
_prefix = ''


def host_time():
    """The host's clock as voltmon-log writes it, the date worked out once a second."""
    global _second, _prefix
    now = time.time()
    second = int(now)
    if second != _second:
        _second = second
        _prefix = datetime.fromtimestamp(second, timezone.utc).strftime('%Y-%m-%dT%H:%M:%S.')
    return '%s%03dZ' % (_prefix, int((now - second) * 1000))


def main():
    mode, recording, output = sys.argv[1:4]
    with open(recording, encoding='utf-8', errors='replace', newline='') as lines, \
            open(output, 'w', encoding='utf-8', newline='') as out:
        writer = csv.writer(out, lineterminator='\n') if mode == 'csv' else None
        if writer:
            writer.writerow(['host_time', 'seconds_at_76ms_a_cycle', 'raw', 'calibrated', 'filtered', 'volts',
                             'power_up'])
        reports = 0
        power_up = 1
        reported = False
        for line in lines:
            m = REPORT.fullmatch(line)
            if not m:
                if CALIBRATION.fullmatch(line) and reported:
                    power_up += 1
                    reported = False
                continue
            raw, calibrated, filtered, volts = m.groups()
            seconds = reports * 76 / 1000
            reports += 1
            reported = True
            if writer:
                writer.writerow([host_time(), '%.3f' % seconds, raw, calibrated, filtered, volts, power_up])
            else:
                out.write(json.dumps({'type': 'report', 'host_time': host_time(), 'seconds_at_76ms_a_cycle': seconds,
                                      'raw': int(raw), 'calibrated': int(calibrated), 'filtered': float(filtered),
                                      'volts': float(volts), 'power_up': power_up}, separators=(',', ':')) + '\n')


main()

# Writes the expected 80020 files of test_xml80020.cpp, rendered from the rules of the layout
# (not from the C++ code): python3 make_expected.py
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
def f32(x): return struct.unpack('<f', struct.pack('<f', x))[0]
def esc(s): return s.replace('&','&amp;').replace('<','&lt;').replace('>','&gt;').replace('"','&quot;').replace("'",'&apos;')
def doc(number, stamp, day, sname, sinn, aname, ainn, mcode, mname, ratio, records):
    L = []
    L.append('<?xml version="1.0" encoding="windows-1251" ?>')
    L.append('<message class="80020" version="2" number="%d">' % number)
    L.append('    <datetime>')
    L.append('        <timestamp>%s</timestamp>' % stamp)
    L.append('        <daylightsavingtime>1</daylightsavingtime>')
    L.append('        <day>%s</day>' % day)
    L.append('    </datetime>')
    L.append('    <sender>')
    L.append('        <name>%s</name>' % esc(sname))
    L.append('        <inn>%s</inn>' % esc(sinn))
    L.append('    </sender>')
    L.append('    <area timezone="1">')
    L.append('        <name>%s</name>' % esc(aname))
    L.append('        <inn>%s</inn>' % esc(ainn))
    L.append('        <measuringpoint code="%s" name="%s">' % (esc(mcode), esc(mname)))
    descs = [("01","счетчик, акт. прием"),("02","счетчик, акт. отдача"),("03","счетчик, реакт. прием"),("04","счетчик, реакт. отдача")]
    for c,(code,desc) in enumerate(descs):
        L.append('            <measuringchannel code="%s" desc="%s">' % (code, desc))
        for i in range(48):
            s = i*30; e = s+30
            L.append('                <period start="%02d%02d" end="%02d%02d">' % (s//60, s%60, e//60, e%60))
            rec = records[i]
            if rec[4] == 1.0:
                v = math.trunc(float(ratio) * rec[c])
                L.append('                    <value>%d</value>' % v)
            else:
                L.append('                    <value status="1">0</value>')
            L.append('                </period>')
        L.append('            </measuringchannel>')
    L.append('        </measuringpoint>')
    L.append('    </area>')
    L.append('</message>')
    return ('\r\n'.join(L) + '\r\n').encode('cp1251')

# First message: meter 45 (kt 10, kn 2): A+ 0.256, A- -0.7, R+ 1.5 i, R- 1000.25 + i;
# record 19 has status 0, record 47 status 0.5.
def first_records():
    r = []
    for i in range(48):
        st = 1.0
        if i == 19: st = 0.0
        if i == 47: st = f32(0.5)
        r.append([f32(0.256), f32(-0.7), f32(1.5*i), f32(1000.25+i), st])
    return r
# Second message: meter 21345678 (kt 1, kn 1): A+ -0.7, A- -1.5, R+ 0.999, R- 123456.75 - i.
def second_records():
    return [[f32(-0.7), f32(-1.5), f32(0.999), f32(123456.75 - i), 1.0] for i in range(48)]
common = dict(stamp="20110306081530", day="20110305", sname="ООО Энергосбыт \"Юг\"", sinn="1234567890",
              aname="ПС 110 кВ Южная", ainn="0987654321")
open(os.path.join(HERE, '80020_1234567890_20110305_1000.xml'), 'wb').write(
    doc(1000, mcode="123456789012345", mname=" Ввод 10 кВ Т-1", ratio=20, records=first_records(), **common))
open(os.path.join(HERE, '80020_1234567890_20110305_1001.xml'), 'wb').write(
    doc(1001, mcode="123456789012346", mname=" Фидер 2", ratio=1, records=second_records(), **common))

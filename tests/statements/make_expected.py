#!/usr/bin/env python3
"""Writes the expected statement files of test_statement_files.cpp, worked out independently of the
server's code from the file layout: tab-separated, Windows-1251, line feeds, "%.4f" values."""
import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def fmt(v):
    return "%.4f" % v


def profile_a():
    # Meter 23, the creator: A+ 0.5 + i/4, A- -1.5 at half hour 3, R+ 100.125 + i, R- i/16.
    return [[f32(0.5 + 0.25 * i), -1.5 if i == 3 else 0.0, f32(100.125 + i), f32(0.0625 * i)] for i in range(48)]


def profile_b():
    # Meter 24, appended: A+ 2 + i with -1.5 at 5 and not-a-number at 6, A- all -0.25, R+ 0.1 i, R- 1000.7.
    rows = []
    for i in range(48):
        ap = f32(2.0 + i)
        if i == 5:
            ap = -1.5
        if i == 6:
            ap = float("nan")
        rows.append([ap, -0.25, f32(0.1 * i), f32(1000.7)])
    return rows


LABELS = ["A+, Квт", "A-, Квт", "R+, квар", "R-, квар"]


def heading():
    out = "Получасовые профили нагрузок на\t9.3.24\n"
    out += "Номер терминала\t5\n"
    out += "Название подстанции\t ПС Северная\n"
    out += "\t\t\tВремя\n"
    out += "Номер счетчика\tНаименование канала\tВид энергии\t"
    for i in range(48):
        out += "%d.%d - %d.%d\t" % (i // 2, i % 2 * 30, (i + 1) // 2, (i + 1) % 2 * 30)
    out += "Выработка за сутки, Кв*ч\n"
    return out


def rows(number, name, profile, creator):
    out = ""
    for c in range(4):
        out += "%d\t%s\t%s\t" % (number, name, LABELS[c])
        total = 0.0
        for i in range(48):
            v = profile[i][c]
            if creator or (not math.isnan(v) and v >= 0):
                out += fmt(v) + "\t"
                total = f32(total + v)
            else:
                out += "0\t"
        out += fmt(total * 0.5) + "\t\n"
    return out


def monthly():
    out = "Дневные профили нагрузок на\t6.5\n"
    out += "Номер терминала\t5\n"
    out += "Название подстанции\t ПС Северная\n"
    out += "\t\t\tДни\n"
    out += "Номер счетчика\tНаименование канала\tВид энергии\t"
    days = list(range(1, 31))
    for d in days:
        out += "%d.6.5\t" % d
    out += "Выработка за месяц, Кв*ч\n"
    labels = ["A+, Квт*ч", "A-, Квт*ч", "R+, квар*ч", "R-, квар*ч"]
    for c in range(4):
        out += "23\t Ввод 1\t%s\t" % labels[c]
        total = 0.0
        for d in days:
            v = [f32(1.5 * d), -2.0 if d == 15 else 0.5, f32(0.3 * (d - 1)), f32(12345.678)][c]
            if v < 0:
                out += "0\t"
                continue
            out += fmt(v) + "\t"
            total = f32(total + v)
        out += fmt(total) + "\t\n"
    return out


def write(name, text):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(text.encode("cp1251"))


write("daily_created.xls", heading() + rows(23, " Ввод 1", profile_a(), True))
write("daily_appended.xls", heading() + rows(23, " Ввод 1", profile_a(), True) + rows(24, " Ввод 2", profile_b(), False))
write("daily_replaced.xls", heading() + rows(24, " Ввод 2", profile_b(), True))
write("monthly.xls", monthly())

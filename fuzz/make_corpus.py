#!/usr/bin/env python3
"""Writes the seed corpus of metrics_fuzzer into fuzz/corpus.

Each seed is a short, readable program in the fuzzer's input format (see the
comment at the top of metrics_fuzzer.cpp). Run it again after changing the
format: python3 fuzz/make_corpus.py
"""
import os
import struct

# Operations, in the order of the fuzzer's Operation enum.
(CONSTRUCT, SET_SYSTEM, SET_INSTANCE, SET_CONTEXT, SET_GROUP_CONTACT, SET_HOST_NAME, SET_WORKER,
 SET_DATE_TIME_TEXT, SET_DATE_TIME_VALUE, SET_DOMAIN, SET_COUNT_VALUE, SET_TIME_UNIT, SET_USE_EXCEPTIONS,
 ADD_DATA_PAIR, REMOVE_DATA_PAIR, REMOVE_ALL_DATA_PAIRS, MARK, SEND_VALUE, SEND_TIME, COPY, ASSIGN,
 ONE_SHOT, GET_ELAPSED_TIME, CONVERT_DOMAIN) = range(24)

# Piece indices (the fuzzer's Pieces table).
A, Z, DIGIT0, DIGIT7, UNDERSCORE, DASH, DOT, COLON, SPACE, TAB, LF, CR, CRLF, LT, GT, AMP = range(16)
CONTROL1, PAIR_EMOJI, LONE_HIGH, LONE_LOW, FFFE = 25, 43, 39, 41, 37

# Dictionary indices.
EMPTY, BACKEND, DATABASE, ATTR_1, ATTR_8, DATE_TEXT, KEY_A_COLON_B, KEY_1A, KEY_GROSSE = 0, 1, 3, 24, 32, 38, 46, 48, 49
KEY_SYSTEM, KEY_DOMAIN, KEY_COUNT_VALUE, KEY_METRIC_COLLECTION, KEY_WORKER, KEY_DOMAIN_MIXED_CASE = 40, 41, 42, 43, 58, 59

# Count table indices.
TWELVE_AND_A_HALF, HALF_THOUSANDTH, LARGEST, SMALLEST_TOO_LARGE, MINUS_1E14, NAN, INF = 3, 5, 10, 12, 16, 23, 25


def op(code, slot=0, *args):
    return bytes([code, slot]) + b"".join(args)


def int32(value):
    if -2 <= value <= 25:
        return bytes([value + 2])
    return b"\xe0" + struct.pack("<i", value)


def raw_count(value):
    return b"\xc0" + struct.pack("<d", value)


def count(index):
    return bytes([index])


def word(index):
    return bytes([0xC0 | index])


def pieces(*indices):
    return bytes([0x40 | len(indices)]) + bytes(indices)


def repeated(repeats, *indices):
    return bytes([0x80 | len(indices)]) + bytes(indices) + bytes([repeats - 1])


def units(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return bytes([len(data) // 2]) + data


def flag(value):
    return b"\x01" if value else b"\x00"


def calendar(year, month, day, hour, minute, second, hundredths):
    return bytes([0, year - 1950, month - 1, day - 1, hour, minute, second, hundredths])


def raw_calendar(*values):
    return b"\x01" + b"".join(int32(v) for v in values)


def arguments(domain=3, system=units("orders"), instance=units("db1"), context=units("rows"),
              group=units("dba"), host=units("db1.example"), worker=units("w1"), date_text=word(EMPTY),
              date_value=calendar(2006, 3, 10, 14, 5, 9, 25), count_value=count(TWELVE_AND_A_HALF),
              use_exceptions=False):
    return (int32(domain) + system + instance + context + group + host + worker + date_text + date_value +
            count_value + flag(use_exceptions))


SEEDS = {
    "value_send": op(CONSTRUCT, 0, bytes([4]), arguments()) + op(ADD_DATA_PAIR, 0, units("TABLE"), units("lines"))
    + op(SEND_VALUE, 0),
    # Each form, three to a seed: a seed fits in the longest input the fuzzer runs.
    **{f"constructor_forms_{first}_to_{first + 2}": b"".join(
        op(CONSTRUCT, form % 3, bytes([form]), arguments(date_text=word(DATE_TEXT))) + op(SEND_VALUE, form % 3)
        for form in range(first, first + 3)) for first in (0, 3, 6)},
    **{f"one_shot_forms_{first}_to_{first + 2}": b"".join(
        op(ONE_SHOT, 0, bytes([form]), arguments(use_exceptions=form % 2 == 1)) for form in range(first, first + 3))
       for first in (0, 3)},
    "markup_and_controls": op(CONSTRUCT, 0, bytes([1]), arguments())
    + op(SET_SYSTEM, 0, pieces(LT, AMP, GT, CR, CRLF, TAB, SPACE)) + op(SET_CONTEXT, 0, pieces(A, 18, 20, 21))
    + op(SEND_VALUE, 0) + op(SET_WORKER, 0, pieces(A, CONTROL1)) + op(SEND_VALUE, 0),
    "cuts_at_limits": op(CONSTRUCT, 1, bytes([1]), arguments())
    + op(SET_SYSTEM, 1, repeated(200, A, PAIR_EMOJI)) + op(SET_GROUP_CONTACT, 1, repeated(40, PAIR_EMOJI, A))
    + op(SET_HOST_NAME, 1, repeated(60, A)) + op(SET_WORKER, 1, repeated(20, Z, PAIR_EMOJI))
    + op(ADD_DATA_PAIR, 1, word(ATTR_1), repeated(30, A, PAIR_EMOJI))
    + op(ADD_DATA_PAIR, 1, word(ATTR_1 + 6), repeated(60, Z)) + op(ADD_DATA_PAIR, 1, word(ATTR_8), repeated(60, Z))
    + op(ADD_DATA_PAIR, 1, repeated(30, UNDERSCORE, PAIR_EMOJI), repeated(200, A, PAIR_EMOJI))
    + op(SEND_VALUE, 1),
    "lone_surrogates": op(CONSTRUCT, 0, bytes([1]), arguments()) + op(SET_INSTANCE, 0, pieces(A, LONE_HIGH))
    + op(SEND_VALUE, 0) + op(SET_INSTANCE, 0, pieces(LONE_LOW, A)) + op(SET_USE_EXCEPTIONS, 0, flag(True))
    + op(SEND_VALUE, 0) + op(SET_INSTANCE, 0, pieces(FFFE)) + op(SEND_VALUE, 0),
    "count_edges": op(CONSTRUCT, 2, bytes([1]), arguments()) + b"".join(
        op(SET_COUNT_VALUE, 2, value) + op(SEND_VALUE, 2)
        for value in (count(NAN), count(INF), count(LARGEST), count(SMALLEST_TOO_LARGE), count(MINUS_1E14),
                      count(HALF_THOUSANDTH), raw_count(-99999999999999.98), raw_count(-1e300))),
    "timing": op(CONSTRUCT, 0, bytes([4]), arguments(use_exceptions=True)) + op(SEND_TIME, 0)
    + op(GET_ELAPSED_TIME, 0) + op(MARK, 0) + op(SET_TIME_UNIT, 0, int32(1)) + op(SEND_TIME, 0)
    + op(SET_TIME_UNIT, 0, int32(-7)) + op(GET_ELAPSED_TIME, 0) + op(SEND_TIME, 0),
    "copy_and_assign": op(CONSTRUCT, 0, bytes([5]), arguments()) + op(MARK, 0)
    + op(ADD_DATA_PAIR, 0, word(ATTR_8), units("eight")) + op(COPY, 1, bytes([0])) + op(SET_DOMAIN, 0, int32(99))
    + op(ASSIGN, 2, bytes([0])) + op(ASSIGN, 0, bytes([0])) + op(SEND_VALUE, 1) + op(SEND_TIME, 1)
    + op(SEND_VALUE, 2),
    "data_pair_keys": op(CONSTRUCT, 0, bytes([1]), arguments()) + op(ADD_DATA_PAIR, 0, word(KEY_GROSSE), units("v"))
    + op(ADD_DATA_PAIR, 0, units("\U00010400x"), pieces(LT, GT)) + op(SEND_VALUE, 0)
    + op(ADD_DATA_PAIR, 0, word(KEY_A_COLON_B), units("v")) + op(SEND_VALUE, 0)
    + op(REMOVE_DATA_PAIR, 0, word(KEY_A_COLON_B)) + op(ADD_DATA_PAIR, 0, word(KEY_1A), units("v"))
    + op(SEND_VALUE, 0) + op(REMOVE_ALL_DATA_PAIRS, 0) + op(SEND_VALUE, 0),
    "element_name_keys": op(CONSTRUCT, 0, bytes([4]), arguments())
    + op(ADD_DATA_PAIR, 0, word(KEY_COUNT_VALUE), units("7")) + op(SEND_VALUE, 0)
    + op(REMOVE_DATA_PAIR, 0, word(KEY_COUNT_VALUE)) + op(ADD_DATA_PAIR, 0, word(KEY_DOMAIN_MIXED_CASE), units("v"))
    + op(SEND_VALUE, 0) + op(ADD_DATA_PAIR, 0, word(KEY_WORKER), units("w")) + op(SET_USE_EXCEPTIONS, 0, flag(True))
    + op(SEND_VALUE, 0) + op(REMOVE_ALL_DATA_PAIRS, 0) + op(ADD_DATA_PAIR, 0, word(KEY_METRIC_COLLECTION), units("m"))
    + op(ADD_DATA_PAIR, 0, word(KEY_SYSTEM), units("s")) + op(ADD_DATA_PAIR, 0, word(KEY_DOMAIN), units("d"))
    + op(SEND_VALUE, 0) + op(REMOVE_ALL_DATA_PAIRS, 0) + op(SEND_VALUE, 0),
    "line_breaks": op(CONSTRUCT, 0, bytes([4]), arguments(system=pieces(LF, A, LF), instance=repeated(255, LF),
                                                           context=pieces(CRLF, TAB, CR), group=repeated(60, LF)))
    + op(ADD_DATA_PAIR, 0, units("LINES"), repeated(255, LF, CR)) + op(SEND_VALUE, 0),
    "date_times": op(CONSTRUCT, 0, bytes([3]), arguments(date_value=raw_calendar(-1, 13, 0, 24, 61, -2, 2**31 - 1)))
    + op(SEND_VALUE, 0) + op(SET_DATE_TIME_VALUE, 0, calendar(1999, 12, 31, 23, 59, 59, 99)) + op(SEND_VALUE, 0)
    + op(SET_DATE_TIME_TEXT, 0, pieces(A, CR, LT)) + op(SEND_VALUE, 0) + op(SET_DATE_TIME_TEXT, 0, word(EMPTY))
    + op(SEND_VALUE, 0),
    "domains_and_missing_fields": op(CONSTRUCT, 0, bytes([0]), arguments()) + op(SEND_VALUE, 0)
    + op(SET_DOMAIN, 0, int32(23)) + op(SET_SYSTEM, 0, units("s")) + op(SET_INSTANCE, 0, units("i"))
    + op(SET_CONTEXT, 0, units("c")) + op(SEND_VALUE, 0) + op(SET_GROUP_CONTACT, 0, units("g"))
    + op(SEND_VALUE, 0) + op(SET_DOMAIN, 0, int32(-2**31)) + op(SEND_VALUE, 0)
    + op(CONVERT_DOMAIN, 0, int32(21), word(BACKEND)) + op(SET_USE_EXCEPTIONS, 0, flag(True))
    + op(CONVERT_DOMAIN, 0, int32(0), units("backend")),
}


# The longest input the fuzzer runs (scripts/fuzz, -max_len): libFuzzer would
# cut a longer seed short.
MAX_LEN = 256


def main():
    directory = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(directory, exist_ok=True)
    for name, data in SEEDS.items():
        if len(data) > MAX_LEN:
            raise SystemExit(f"seed {name} is {len(data)} bytes, longer than the fuzzer's {MAX_LEN}")
        with open(os.path.join(directory, name), "wb") as seed:
            seed.write(data)


if __name__ == "__main__":
    main()

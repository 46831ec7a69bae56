#!/usr/bin/env python3
"""Python's json module as the peer of the editor's JSON reader and writer.

generate SEED COUNT      write COUNT random values as one stream, in varied layouts
compare SEED COUNT FILE  check that FILE holds, one per line, the values `generate` made
echo                     read one value per input line, write each back in varied layouts
requests SEED COUNT      write a stream of JSON-RPC requests, one per line
"""
import json
import random
import sys

INT_MIN, INT_MAX = -2**31, 2**31 - 1

# Code points that are hard to carry: controls, quote, backslash, slash, DEL,
# two-, three- and four-byte characters, line and paragraph separators.
SPECIAL = [chr(c) for c in range(0x20)] + ['"', '\\', '/', '\x7f', 'é', '中', '\u2028',
                                            '\u2029', '\ufeff', '😀', '\U0010ffff', ' ']


def random_string(rng):
    chars = []
    for _ in range(rng.randrange(12)):
        kind = rng.randrange(4)
        if kind == 0:
            chars.append(rng.choice(SPECIAL))
        elif kind == 1:
            chars.append(chr(rng.randrange(0x20, 0x7f)))
        else:
            cp = rng.randrange(0x80, 0x110000)
            if 0xD800 <= cp <= 0xDFFF:  # no lone surrogates: they are not text
                cp = 0xE000
            chars.append(chr(cp))
    return ''.join(chars)


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 4 else 4)
    if kind == 0:
        return rng.choice([0, -1, INT_MIN, INT_MAX, rng.randrange(INT_MIN, INT_MAX + 1)])
    if kind == 1:
        return rng.choice([True, False])
    if kind in (2, 3):
        return random_string(rng)
    if kind in (4, 5):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def dump_varied(value, rng):
    layout = rng.randrange(5)
    if layout == 0:
        return json.dumps(value)
    if layout == 1:
        return json.dumps(value, ensure_ascii=False)
    if layout == 2:
        return json.dumps(value, indent=1)
    if layout == 3:
        return json.dumps(value, ensure_ascii=False, indent='\t', separators=(',', ':'))
    return json.dumps(value, separators=(',', ':'))


def values(seed, count):
    rng = random.Random(seed)
    return [random_value(rng) for _ in range(count)]


def write_utf8(text):
    sys.stdout.buffer.write(text.encode('utf-8'))


def main():
    mode = sys.argv[1]
    if mode == 'generate':
        seed, count = int(sys.argv[2]), int(sys.argv[3])
        rng = random.Random(seed + 1)
        for value in values(seed, count):
            # Values follow each other with or without whitespace; a number
            # or literal at top level is always followed by whitespace.
            write_utf8(dump_varied(value, rng) + rng.choice([' ', '\n', '\t', '\r\n', ' \n ']))
    elif mode == 'compare':
        seed, count = int(sys.argv[2]), int(sys.argv[3])
        with open(sys.argv[4], 'rb') as f:
            lines = f.read().decode('utf-8').split('\n')
        expected = values(seed, count)
        if lines[-1] == '':
            lines.pop()
        if len(lines) != len(expected):
            print(f'{len(lines)} lines for {len(expected)} values')
            return 1
        for i, (line, value) in enumerate(zip(lines, expected)):
            if json.loads(line) != value:
                print(f'value {i}: wrote {value!r}, read back {line!r}')
                return 1
    elif mode == 'echo':
        rng = random.Random(7)
        for line in sys.stdin.buffer.read().decode('utf-8').split('\n'):
            if line:
                write_utf8(dump_varied(json.loads(line), rng) + '\n')
    elif mode == 'requests':
        seed, count = int(sys.argv[2]), int(sys.argv[3])
        rng = random.Random(seed)
        for i in range(count):
            method, params = rng.choice([
                ('keys', [random_string(rng) for _ in range(rng.randrange(3))]),
                ('scroll', [rng.randrange(-20, 20), rng.randrange(100), rng.randrange(100)]),
                ('resize', [rng.randrange(1, 200), rng.randrange(1, 300)]),
                ('mouse_press', ['left', rng.randrange(50), rng.randrange(80)]),
                ('menu_select', [rng.randrange(-1, 10)]),
                ('paste', [random_string(rng)]),
            ])
            request = {'jsonrpc': '2.0', 'method': method, 'params': params}
            if rng.randrange(2):
                request['id'] = i
            write_utf8(dump_varied(request, rng) + '\n')
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main())

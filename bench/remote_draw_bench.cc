// One window's `Draw` message between server and client process: a 200x60
// display (one atom a line, and ten atoms a line as a highlighted view gives)
// encoded with the session writer, sent through a socketpair by the
// non-blocking sender, received by the message reader and decoded into a
// display buffer as the client does; beside a raw write and read of the same
// bytes through a socketpair. Aim: at least half the raw rate. The writer
// alone, and the reader with the decoder alone (on bytes sent raw), show where
// the time goes.
#include "display_buffer.hh"
#include "remote.hh"
#include "socket_pair.hh"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace Jexmire;

namespace
{

constexpr int lines = 60;
constexpr int columns = 200;

// Printable text, different on each line, with faces as a highlighter sets them.
DisplayBuffer make_display(int atoms_per_line)
{
    DisplayBuffer display;
    const int width = columns / atoms_per_line;
    for (int line = 0; line < lines; ++line)
    {
        AtomList atoms;
        for (int a = 0; a < atoms_per_line; ++a)
        {
            String text;
            for (int c = 0; c < width; ++c) text += (char)('!' + (line * 7 + a * 13 + c) % 94);
            Face face{Color{(unsigned char)(a * 20), 0x40, 0x80}, Color::Default,
                      a % 3 == 0 ? Attribute::Bold : Attribute::Normal};
            atoms.push_back(DisplayAtom{std::move(text), face});
        }
        display.lines().push_back(DisplayLine{std::move(atoms)});
    }
    return display;
}

const DisplayCoord cursor{12, 40};
const Face default_face{Color::Default, Color::Default};
const Face padding_face{Color{0, 0, 0xff}, Color::Default};
const ColumnCount widget_columns = 4;

void encode(RemoteBuffer& buffer, const DisplayBuffer& display)
{
    MsgWriter msg{buffer, MessageType::Draw};
    msg.write(display, cursor, default_face, padding_face, widget_columns);
}

size_t message_size(const DisplayBuffer& display)
{
    RemoteBuffer buffer;
    encode(buffer, display);
    return buffer.size();
}

// The server's writer and sender, the client's reader and decoder.
void session_draw(benchmark::State& state)
{
    const DisplayBuffer display = make_display((int)state.range(0));
    SocketPair pair;
    RemoteBuffer outgoing;
    MsgReader reader;
    size_t atoms = 0;
    for (auto _ : state)
    {
        encode(outgoing, display);
        // Sending never waits, so the reader drains the socket between sends.
        while (not reader.ready())
        {
            if (not outgoing.empty()) send_data(pair.fds[0], outgoing);
            reader.read_available(pair.fds[1]);
        }
        if (reader.type() != MessageType::Draw)
        {
            state.SkipWithError("not a Draw message");
            break;
        }
        auto received = reader.read<DisplayBuffer>();
        auto cursor_pos = reader.read<DisplayCoord>();
        auto default_face = reader.read<Face>();
        auto padding_face = reader.read<Face>();
        auto widget_columns = reader.read<ColumnCount>();
        benchmark::DoNotOptimize(cursor_pos);
        benchmark::DoNotOptimize(default_face);
        benchmark::DoNotOptimize(padding_face);
        benchmark::DoNotOptimize(widget_columns);
        atoms = received.lines().size() * received.lines()[0].atoms().size();
        reader.reset();
    }
    if (atoms != (size_t)(lines * state.range(0))) state.SkipWithError("the display came back wrong");
    state.SetBytesProcessed(state.iterations() * (int64_t)message_size(display));
    state.SetItemsProcessed(state.iterations());
}

// The same bytes written and read back with no encoding or decoding.
void raw_draw(benchmark::State& state)
{
    const DisplayBuffer display = make_display((int)state.range(0));
    RemoteBuffer bytes;
    encode(bytes, display);
    SocketPair pair;
    Vector<char> incoming(bytes.size());
    for (auto _ : state)
    {
        size_t sent = 0, received = 0;
        while (received < bytes.size())
        {
            if (sent < bytes.size())
            {
                const ssize_t n = send(pair.fds[0], bytes.data() + sent, bytes.size() - sent,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += (size_t)n;
                else if (n < 0 and errno != EAGAIN and errno != EINTR) break;
            }
            const ssize_t n = read(pair.fds[1], incoming.data() + received, incoming.size() - received);
            if (n > 0) received += (size_t)n;
            else if (n == 0 or errno != EINTR) break;
        }
        if (received != bytes.size())
        {
            state.SkipWithError("socketpair failed");
            break;
        }
        benchmark::DoNotOptimize(incoming.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
    state.SetItemsProcessed(state.iterations());
    state.counters["message_KiB"] = (double)bytes.size() / 1024;
}


// Parts alone: the writer into a buffer; the reader and decoder on bytes sent raw.
void encode_only(benchmark::State& state)
{
    const DisplayBuffer display = make_display((int)state.range(0));
    RemoteBuffer outgoing;
    for (auto _ : state)
    {
        encode(outgoing, display);
        benchmark::DoNotOptimize(outgoing.data());
        outgoing.clear();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)message_size(display));
}

void receive_decode_only(benchmark::State& state)
{
    const DisplayBuffer display = make_display((int)state.range(0));
    RemoteBuffer bytes;
    encode(bytes, display);
    SocketPair pair;
    MsgReader reader;
    for (auto _ : state)
    {
        if (send(pair.fds[0], bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size()) break;
        while (not reader.ready()) reader.read_available(pair.fds[1]);
        auto received = reader.read<DisplayBuffer>();
        benchmark::DoNotOptimize(received);
        reader.reset();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}
} // namespace

BENCHMARK(session_draw)->ArgName("atoms_per_line")->Arg(1)->Arg(10);
BENCHMARK(raw_draw)->ArgName("atoms_per_line")->Arg(1)->Arg(10);
BENCHMARK(encode_only)->ArgName("atoms_per_line")->Arg(1)->Arg(10);
BENCHMARK(receive_decode_only)->ArgName("atoms_per_line")->Arg(1)->Arg(10);

BENCHMARK_MAIN();

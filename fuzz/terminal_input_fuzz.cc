// Fuzz entry for terminal input: any bytes, delivered whole or split into
// reads anywhere, decode without a fault; and delivered in reads that end
// exactly where keys ended, they give the same keys, pastes and mode reports
// as delivered whole.
#include "terminal_ui.hh"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

struct Result
{
    std::vector<uint64_t> keys;
    std::vector<std::string> pastes;
    std::vector<bool> reports;
    std::vector<size_t> boundaries;

    bool operator==(const Result& other) const
    {
        return keys == other.keys and pastes == other.pastes and reports == other.reports;
    }
};

// Reads end at each cut (and at the input's end).
Result decode(const uint8_t* data, size_t size, const std::vector<size_t>& cuts)
{
    size_t pos = 0, available = 0;
    Result result;
    TerminalUI::KeyDecoder decoder{[&]() -> Optional<unsigned char>
                                   {
                                       if (pos == available) return {};
                                       return data[pos++];
                                   }};
    // The settings vary with the input so that both erase characters and
    // both status-row places are reached.
    decoder.erase_char = size % 2 ? 8 : 127;
    decoder.content_line_offset = (size / 2) % 2;
    decoder.on_paste = [&](StringView text)
    { result.pastes.emplace_back(text.data(), (size_t)(int)text.length()); };
    decoder.on_synchronized_report = [&](bool supported) { result.reports.push_back(supported); };

    auto read_until = [&](size_t cut)
    {
        available = cut;
        while (auto key = decoder.next_key())
        {
            result.keys.push_back(key->val());
            result.boundaries.push_back(pos);
        }
        if (pos != available) abort(); // ready bytes left unread
    };
    for (size_t cut : cuts)
        if (cut > available and cut < size) read_until(cut);
    read_until(size);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Result whole = decode(data, size, {});

    // Reads ending between whole sequences change nothing.
    if (not(decode(data, size, whole.boundaries) == whole)) abort();

    // Reads ending anywhere: every single cut for short inputs, a few
    // spread cuts otherwise.
    if (size <= 64)
    {
        for (size_t cut = 1; cut < size; ++cut) decode(data, size, {cut});
    }
    else
    {
        std::vector<size_t> cuts;
        uint32_t state = (uint32_t)size * 2654435761u;
        for (int i = 0; i < 16; ++i)
        {
            state = state * 1103515245u + 12345u;
            cuts.push_back(state % size);
        }
        std::sort(cuts.begin(), cuts.end());
        decode(data, size, cuts);
    }
    std::vector<size_t> every_byte;
    for (size_t cut = 1; cut < size; ++cut) every_byte.push_back(cut);
    decode(data, size, every_byte);
    return 0;
}

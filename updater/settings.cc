// INI reader; see settings.hh.
#include "settings.hh"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.hh"
#include "file_ops.hh"

namespace
{

// Parses a section header starting at "[": selects the section when its
// name equals the wanted one and only blanks follow the "]".
bool header_selects(const char* line, const char* section)
{
    // A "]" directly after the "[" is skipped, so "[]Strings]" also names the section "Strings".
    const char* name = line + 1;
    while (*name == ']') ++name;
    const char* end = strchr(name, ']');
    // Without a closing "]" the rest of the line is the name: "[Strings" still selects "Strings".
    std::string sectionName = end ? std::string(name, end - name) : std::string(name);
    if (end)
    {
        for (const char* p = end + 1; *p; ++p)
            if (!is_blank(*p)) return false;
    }
    return sectionName == section;
}

} // namespace

int ReadStrings(const char* path, const char* keys, unsigned int count,
                std::unique_ptr<char[]>* values, const char* section)
{
    if (!section) section = "Strings";
    FILE* f = ensure_open(path, "r", 0);
    if (!f) return READ_ERROR;
    std::string text;
    // Stays -1 when the seek fails, so that case and an empty file both leave through the size
    // check below.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 1 || fseek(f, 0, SEEK_SET) != 0)
    {
        fclose(f);
        return READ_ERROR;
    }
    text.resize(size_t(size));
    if (fread(text.data(), 1, text.size(), f) != text.size())
    {
        fclose(f);
        return READ_ERROR;
    }
    fclose(f);

    std::vector<std::string> keyList;
    // Each key ends with a null and an empty key ends the list, so keys needs a second null after
    // its last entry.
    for (const char* k = keys; *k; k += strlen(k) + 1) keyList.emplace_back(k);

    unsigned int stored = 0;
    bool inSection = false;
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string lineText = text.substr(pos, end - pos);
        // Steps over one line-end character. After "\r\n" the next round starts at the "\n" and
        // finds an empty line, which is skipped.
        pos = end + 1;
        const char* line = lineText.c_str();
        // Comment signs count only in the first column, as this test comes before leading blanks
        // are skipped.
        if (!*line || *line == '#' || *line == ';') continue;
        while (is_blank(*line)) ++line;
        if (!*line) continue;
        if (*line == '[')
        {
            inSection = header_selects(line, section);
            continue;
        }
        if (!inSection) continue;
        // A wanted key on a line without "=" is ignored.
        const char* eq = strchr(line, '=');
        if (!eq) continue;
        // The key reaches up to the first "=", blanks included: "Title =x" gives "Title " and does
        // not match "Title". The value is everything after it, so "Info=a=b" stores "a=b".
        std::string key(line, eq - line);
        for (unsigned int j = 0; j < keyList.size() && j < count; ++j)
        {
            if (key != keyList[j]) continue;
            size_t len = strlen(eq + 1);
            values[j].reset(new char[len + 1]);
            memcpy(values[j].get(), eq + 1, len + 1);
            ++stored;
            break;
        }
    }
    return stored == count ? UPDATE_OK : PARSE_ERROR;
}

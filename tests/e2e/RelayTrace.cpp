/*
 * Reads Wine relay-trace text one line at a time. ParseBoxes finds each MessageBoxA or MessageBoxW
 * call and takes its text and caption through Unquote, which undoes the trace's escapes and turns
 * code points into UTF-8 with AppendUtf8. LauncherCalls keeps the calls of the first thread that
 * calls SetDefaultDllDirectories, in order. LauncherTraced and CrashReported only search for fixed
 * substrings.
 */
#include "RelayTrace.h"

#include <cctype>
#include <codecvt>
#include <locale>
#include <sstream>

namespace e2e {

namespace {

// Encodes one code point, for example U+20AC as the three bytes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> convert;
    out += convert.to_bytes(c);
}

// Reads a quoted string of Wine's debug output at pos (after the opening quote);
// returns it unescaped and moves pos behind the closing quote.
std::string Unquote(const std::string& line, std::size_t& pos, bool wide) {
    std::string text;
    while (pos < line.size() && line[pos] != '"') {
        char c = line[pos++];
        // A backslash at the very end of the line is kept as it is.
        if (c != '\\' || pos >= line.size()) {
            text += c;
            continue;
        }
        char e = line[pos++];
        switch (e) {
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            // \x takes exactly two hex digits; the value is appended as a code point, so a value
            // of 0x80 or more yields two UTF-8 bytes.
            case 'x':
                AppendUtf8(text, static_cast<char32_t>(std::stoul(line.substr(pos, 2), nullptr, 16)));
                pos += 2;
                break;
            default:
                // Wide strings write other characters as four hex digits after the backslash, as
                // in \00e9; e is already the first digit, so reading starts at pos - 1 and then
                // moves three more.
                if (wide && std::isxdigit(static_cast<unsigned char>(e))) {
                    AppendUtf8(text, static_cast<char32_t>(std::stoul(line.substr(pos - 1, 4), nullptr, 16)));
                    pos += 3;
                } else {
                    text += e;
                }
        }
    }
    // Skips the closing quote.
    ++pos;
    return text;
}

}  // namespace

bool CrashReported(const std::string& log) {
    return log.find("Unhandled exception") != std::string::npos || log.find("Unhandled page fault") != std::string::npos ||
           log.find("Unhandled stack overflow") != std::string::npos;
}

std::vector<Box> ParseBoxes(const std::string& log) {
    std::vector<Box> boxes;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* function : {"MessageBoxA", "MessageBoxW"}) {
            const std::string marker = std::string("Call user32.") + function + "(";
            std::size_t pos = line.find(marker);
            if (pos == std::string::npos) continue;
            // Index 10 is the letter after "MessageBox", A or W.
            const bool wide = function[10] == 'W';
            Box box;
            box.function = function;
            // The first quote after the marker opens the text; the L of a wide string comes before
            // it and is passed over.
            pos = line.find('"', pos) + 1;
            box.text = Unquote(line, pos, wide);
            pos = line.find('"', pos) + 1;
            box.caption = Unquote(line, pos, wide);
            // The style is the hex number after the comma that follows the caption; stoul stops at
            // the closing parenthesis.
            box.style = static_cast<std::uint32_t>(std::stoul(line.substr(line.find(',', pos) + 1), nullptr, 16));
            boxes.push_back(box);
        }
    }
    return boxes;
}

std::vector<std::string> LauncherCalls(const std::string& log) {
    // A relay line: "TTTT:Call DLL.Function(arguments) ret=ADDRESS".
    std::vector<std::pair<std::string, std::string>> calls;  // thread, call
    std::string thread;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t call = line.find(":Call ");
        if (call == std::string::npos) continue;
        const std::size_t dot = line.find('.', call);
        // Searching from the end for ") ret=" keeps parentheses inside the arguments from cutting
        // the call short.
        const std::size_t end = line.rfind(") ret=");
        if (dot == std::string::npos || end == std::string::npos || end < dot) continue;
        calls.emplace_back(line.substr(0, call), line.substr(dot + 1, end + 1 - (dot + 1)));
        // Until a SetDefaultDllDirectories call shows, thread stays empty, so a log whose lines
        // all carry a thread id gives an empty result.
        if (thread.empty() && calls.back().second.rfind("SetDefaultDllDirectories(", 0) == 0) thread = calls.back().first;
    }
    std::vector<std::string> ofThread;
    for (const auto& [id, text] : calls)
        if (id == thread) ofThread.push_back(text);
    return ofThread;
}

bool LauncherTraced(const std::string& log) {
    return log.find("Call KERNEL32.SetDefaultDllDirectories(") != std::string::npos ||
           log.find("Call kernelbase.SetDefaultDllDirectories(") != std::string::npos;
}

}  // namespace e2e

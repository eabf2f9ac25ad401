// Builds a Prometheus text exposition (format 0.0.4): one "# HELP" and "# TYPE" line per
// family, then its samples. Header-only so that both programs can use it without linking
// each other's code.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

using Label = std::pair<std::string_view, std::string_view>;

class Exposition {
public:
    // type: "counter", "gauge" or "untyped".
    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        escape(help, false);
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // Counters and gauges are uint64_t or int64_t, process figures double: each written as is.
    template <typename Number>
    requires std::same_as<Number, uint64_t> || std::same_as<Number, int64_t> || std::same_as<Number, double>
    void sample(std::string_view name, std::initializer_list<Label> labels, Number value)
    {
        head(name, labels);
        char text[32];
        out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
        out_ += '\n';
    }

    // A family of one unlabelled sample.
    template <typename T>
    void single(std::string_view name, std::string_view type, std::string_view help, T value)
    {
        family(name, type, help);
        sample(name, {}, value);
    }

    const std::string& text() const { return out_; }

private:
    void head(std::string_view name, std::initializer_list<Label> labels)
    {
        out_ += name;
        if (labels.size() == 0) {
            out_ += ' ';
            return;
        }
        char sep = '{';
        for (const Label& l : labels) {
            out_ += sep;
            out_ += l.first;
            out_ += "=\"";
            escape(l.second, true);
            out_ += '"';
            sep = ',';
        }
        out_ += "} ";
    }
    // Label values escape backslash, double quote and line feed; help texts the first and last.
    void escape(std::string_view text, bool quote)
    {
        for (const char c : text) {
            if (c == '\\')
                out_ += "\\\\";
            else if (c == '\n')
                out_ += "\\n";
            else if (c == '"' && quote)
                out_ += "\\\"";
            else
                out_ += c;
        }
    }

    std::string out_;
};

}  // namespace metrics

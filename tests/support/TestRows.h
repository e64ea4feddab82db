#pragma once

// Rows of parameterised tests that read in the test output: each row printed field by field, and
// named after what it is instead of its index.

#include "pipeline/codecs/EncoderParameter.h"
#include "records/ImageFrame.h"
#include "records/OutputFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillet::test {

// The enum's own name of a value ("TIFF", "Grey8"). They have no PrintTo: one seen by some test
// files and not by others would make GoogleTest print them in two ways in one program.
std::string_view nameOf(OutputFormat format);
std::string_view nameOf(PixelFormat format);
std::string_view nameOf(EncoderParameterKind kind);

// `text` as a test name, in which GoogleTest allows letters, digits and underscores only: every
// run of other characters becomes one underscore, none at either end; "Row" when nothing is left.
std::string testNameOf(std::string_view text);

// The name generator of a table whose rows carry their `name`.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return testNameOf(row.param.name);
    }
};

// The name generator of a table of OutputFormat or PixelFormat values.
struct ValueName {
    template <typename Value>
    std::string operator()(const ::testing::TestParamInfo<Value>& row) const {
        return std::string(nameOf(row.param));
    }
};

// Writes a row as `Name: label=value, label=value`, so that a failing row reads in the output:
// texts quoted as GoogleTest quotes them (a line break as \n), the formats and encoder parameters
// by name, small integers as numbers, an empty optional as "none", lists element by element.
class RowPrinter {
public:
    RowPrinter(std::ostream* out, std::string_view name) : out_(out) { *out_ << name; }

    template <typename Value>
    RowPrinter& field(std::string_view label, const Value& value) {
        *out_ << (first_ ? ": " : ", ") << label << '=';
        first_ = false;
        print(value);
        return *this;
    }

private:
    template <typename Value>
    void print(const Value& value) {
        if constexpr (std::is_same_v<Value, OutputFormat> || std::is_same_v<Value, PixelFormat>) {
            *out_ << nameOf(value);
        } else if constexpr (std::is_same_v<Value, EncoderParameter>) {
            *out_ << nameOf(value.kind) << ' ' << value.value;
        } else if constexpr (std::is_same_v<Value, std::uint8_t> ||
                             std::is_same_v<Value, std::int8_t>) {
            *out_ << static_cast<int>(value); // not as a character
        } else if constexpr (std::is_convertible_v<const Value&, const char*>) {
            // A pointer would print as its address before the text.
            const char* text = value;
            if (text == nullptr) {
                *out_ << "null";
            } else {
                *out_ << ::testing::PrintToString(std::string_view(text));
            }
        } else if constexpr (IsOptional<Value>::value) {
            if (value) {
                print(*value);
            } else {
                *out_ << "none";
            }
        } else if constexpr (IsVector<Value>::value) {
            *out_ << '{';
            for (std::size_t i = 0; i < value.size(); ++i) {
                *out_ << (i == 0 ? " " : ", ");
                print(value[i]);
            }
            *out_ << " }";
        } else {
            *out_ << ::testing::PrintToString(value);
        }
    }

    template <typename T>
    struct IsOptional : std::false_type {};
    template <typename T>
    struct IsOptional<std::optional<T>> : std::true_type {};
    template <typename T>
    struct IsVector : std::false_type {};
    template <typename T>
    struct IsVector<std::vector<T>> : std::true_type {};

    std::ostream* out_;
    bool first_ = true;
};

// RowPrinter::field for each pair of label and value.
inline void writeFields(RowPrinter&) {}

template <typename Value, typename... Rest>
void writeFields(RowPrinter& row, std::string_view label, const Value& value, const Rest&... rest) {
    row.field(label, value);
    writeFields(row, rest...);
}

// Writes a row from its name and pairs of label and value:
//
//     friend void PrintTo(const Case& c, std::ostream* out) {
//         test::printRow(out, c.name, "ini", c.ini, "format", c.format);
//     }
template <typename... LabelsAndValues>
void printRow(std::ostream* out, std::string_view name, const LabelsAndValues&... labelsAndValues) {
    static_assert(sizeof...(labelsAndValues) % 2 == 0, "a value for every label");
    RowPrinter row(out, name);
    writeFields(row, labelsAndValues...);
}

} // namespace quillet::test

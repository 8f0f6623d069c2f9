// Command rows whose bodies read what their row does not take, or whose
// inputs are out of order: none of them may compile. check_row_inputs.cmake
// compiles this file with LRPM_ROW_MISTAKES: each mistake must fail with its
// own message, and the well-formed row must give no error.
#include "shell/command_table.hpp"

namespace lrpm::shell {

constexpr Arg<ArgKind::Text, "id"> kModId{};
constexpr Arg<ArgKind::PluginId, "id"> kPluginId{};
constexpr Arg<ArgKind::Bool, "open"> kOpen{};

using Answer = core::Result<platform::AnswerJson>;

CommandRow a_well_formed_row() {
    return CommandRow(
        "case", CommandSets::Overlay, takes(kCallingWindow, kPluginId, kOpen), [](const auto& c) -> Answer {
            return platform::AnswerJson(c[kCallingWindow].window_label + c[kPluginId] + (c[kOpen] ? "1" : "0"));
        });
}

#ifdef LRPM_ROW_MISTAKES
CommandRow reads_an_undeclared_argument() {
    return CommandRow("case", CommandSets::Manager, takes(kModId),
                      [](const auto& c) -> Answer { return platform::AnswerJson(c[kOpen]); });
}
CommandRow reads_its_key_with_another_kind() {
    return CommandRow("case", CommandSets::Overlay, takes(kPluginId),
                      [](const auto& c) -> Answer { return platform::AnswerJson(c[kModId]); });
}
CommandRow reads_a_calling_window_it_does_not_take() {
    return CommandRow("case", CommandSets::Overlay, takes(kPluginId),
                      [](const auto& c) -> Answer { return platform::AnswerJson(c[kCallingWindow].window_label); });
}
CommandRow takes_a_key_twice() {
    return CommandRow("case", CommandSets::Overlay, takes(kModId, kPluginId),
                      [](const auto& c) -> Answer { return platform::AnswerJson(c[kModId]); });
}
CommandRow takes_the_calling_window_after_an_argument() {
    return CommandRow("case", CommandSets::Overlay, takes(kPluginId, kCallingWindow),
                      [](const auto& c) -> Answer { return platform::AnswerJson(c[kPluginId]); });
}
#endif

}  // namespace lrpm::shell

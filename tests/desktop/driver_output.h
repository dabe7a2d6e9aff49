// What the desktop driver programs share: one line per step on standard output, and a prompter
// that reports every message box there and gives a fixed answer to every question.
#pragma once

#include <cstdio>
#include <string>

#include <QString>

#include "app/prompter.h"

namespace bexlor::test {

inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class PrintingPrompter final : public app::Prompter {
public:
    /// `with_question_text` adds the question's text after its title.
    PrintingPrompter(bool answer, bool with_question_text) : answer_(answer), with_text_(with_question_text) {}

    void show_message(QWidget*, Icon, const QString& title, const QString& text) override {
        say("message title=" + title.toStdString() + " text=" + text.toStdString());
    }
    bool ask(QWidget*, Icon, const QString& title, const QString& text) override {
        say("question title=" + title.toStdString() + (with_text_ ? " text=" + text.toStdString() : std::string()));
        return answer_;
    }

private:
    bool answer_;
    bool with_text_;
};

}  // namespace bexlor::test

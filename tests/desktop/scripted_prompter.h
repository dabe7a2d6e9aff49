// A prompter that records every message and answers questions from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "app/prompter.h"

namespace bexlor::test {

class ScriptedPrompter : public app::Prompter {
public:
    struct Shown {
        Icon icon;
        std::string title;
        std::string text;
    };

    void show_message(QWidget*, Icon icon, const QString& title, const QString& text) override {
        shown.push_back({icon, title.toStdString(), text.toStdString()});
    }
    bool ask(QWidget*, Icon icon, const QString& title, const QString& text) override {
        shown.push_back({icon, title.toStdString(), text.toStdString()});
        if (answers.empty()) {
            return false;
        }
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::vector<Shown> shown;
    std::deque<bool> answers;  // Cancel once the script runs out
};

}  // namespace bexlor::test

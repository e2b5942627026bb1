#pragma once
// The window's questions answered and counted by the test, and its exit recorded rather than
// carried out.

#include "window/formtellavo1.h"

#include <QMessageBox>

#include <functional>

struct Answers {
    QMessageBox::StandardButton exitAnswer = QMessageBox::No;
    QMessageBox::StandardButton noResponseAnswer = QMessageBox::Yes;
    int exitAsked = 0;
    int noResponseAsked = 0;
    int exits = 0;
    std::function<void()> whileNoResponseAsked;

    // The answers must outlive the window that env is given to.
    void answer(quorvane::window::Environment &env)
    {
        env.exitQuestion = [this](QWidget *) {
            ++exitAsked;
            return exitAnswer;
        };
        env.noResponseQuestion = [this](QWidget *) {
            ++noResponseAsked;
            if (whileNoResponseAsked)
                whileNoResponseAsked();
            return noResponseAnswer;
        };
        env.exitProgram = [this] { ++exits; };
    }
};

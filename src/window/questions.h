#pragma once
// The window's modal questions as Qt message boxes; tests put their own answers in their place.

#include <QMessageBox>

namespace quorvane::window {

[[nodiscard]] QMessageBox::StandardButton askToExit(QWidget *parent);
[[nodiscard]] QMessageBox::StandardButton askToContinue(QWidget *parent);
void tellSaveProblem(QWidget *parent, const QString &text);
// Ok or Discard.
[[nodiscard]] QMessageBox::StandardButton askAfterSaveFailed(QWidget *parent, const QString &text);

} // namespace quorvane::window

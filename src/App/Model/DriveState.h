#pragma once

#include <string>

namespace tarnwick {

// The state of one drive as the application shows it.
struct DriveState {
  enum class Case { problem, checking, ready, disabled, unmounted, signInNeeded };

  Case kind = Case::checking;
  // What went wrong; only for `problem`.
  std::string message;

  static DriveState problem(std::string message) { return {Case::problem, std::move(message)}; }
  static DriveState checking() { return {Case::checking, {}}; }
  static DriveState ready() { return {Case::ready, {}}; }
  static DriveState disabled() { return {Case::disabled, {}}; }
  static DriveState unmounted() { return {Case::unmounted, {}}; }
  static DriveState signInNeeded() { return {Case::signInNeeded, {}}; }

  bool isProblem() const { return kind == Case::problem; }

  // Equal when the cases are, and for `problem` the messages too.
  bool operator==(const DriveState& other) const {
    return kind == other.kind && (kind != Case::problem || message == other.message);
  }

  // The text the user reads: the message itself for `problem`, else a localised text.
  std::string label() const;
};

}  // namespace tarnwick

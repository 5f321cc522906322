#pragma once

// What every screen's tests check, header only for the test programs of the screen folders:
// each control a user operates carries a name for screen readers and desktop test robots,
// Tab reaches it, and the screen is pictured in the desktop's light and dark palettes.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/WindowSnapshot.h"

namespace tarnwick::testing {

// A control the user operates: buttons, fields, pickers, lists, sliders and tab bars. Parts of
// a composite control (the field inside an editable picker, a scroll area's bars) are not
// controls of their own.
inline bool isInteractiveControl(const QWidget& widget) {
  if (qobject_cast<const QScrollBar*>(&widget)) return false;
  for (auto* parent = widget.parentWidget(); parent; parent = parent->parentWidget()) {
    if (qobject_cast<const QComboBox*>(parent) || qobject_cast<const QAbstractSpinBox*>(parent))
      return false;
  }
  return qobject_cast<const QAbstractButton*>(&widget) || qobject_cast<const QLineEdit*>(&widget) ||
         qobject_cast<const QComboBox*>(&widget) ||
         qobject_cast<const QAbstractSpinBox*>(&widget) ||
         qobject_cast<const QAbstractSlider*>(&widget) ||
         qobject_cast<const QAbstractItemView*>(&widget) ||
         qobject_cast<const QTextEdit*>(&widget) || qobject_cast<const QPlainTextEdit*>(&widget) ||
         qobject_cast<const QTabBar*>(&widget);
}

// The name an assistive technology reads for a widget: its accessible name, else what Qt
// derives (a button's text, a field's buddy label).
inline QString accessibleNameOf(QWidget& widget) {
  if (auto* interface = QAccessible::queryAccessibleInterface(&widget))
    return interface->text(QAccessible::Name).trimmed();
  return widget.accessibleName().trimmed();
}

// A line per control shown under `root` that has no name: its class, object name and where
// it sits. Empty when every control is named. Tab bars need a text on every tab.
inline std::vector<std::string> unnamedControls(QWidget& root) {
  std::vector<std::string> unnamed;
  auto describe = [](QWidget& widget) {
    return std::string(widget.metaObject()->className()) + " '" +
           widget.objectName().toStdString() + "' at " +
           std::to_string(widget.mapTo(widget.window(), QPoint(0, 0)).x()) + "," +
           std::to_string(widget.mapTo(widget.window(), QPoint(0, 0)).y());
  };
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  for (auto* widget : widgets) {
    if (!widget->isVisibleTo(&root) && widget != &root) continue;
    if (!isInteractiveControl(*widget)) continue;
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
      for (int index = 0; index < tabs->count(); ++index) {
        if (tabs->tabText(index).trimmed().isEmpty() &&
            tabs->accessibleTabName(index).trimmed().isEmpty())
          unnamed.push_back(describe(*widget) + " tab " + std::to_string(index));
      }
      continue;
    }
    if (accessibleNameOf(*widget).isEmpty()) unnamed.push_back(describe(*widget));
  }
  return unnamed;
}

// The role an assistive technology announces for a widget (a check box, a page tab, …).
inline QAccessible::Role accessibleRoleOf(QWidget& widget) {
  if (auto* interface = QAccessible::queryAccessibleInterface(&widget)) return interface->role();
  return QAccessible::NoRole;
}

// Whether an assistive technology reads the widget as selected (a tab that is shown).
inline bool accessiblySelected(QWidget& widget) {
  auto* interface = QAccessible::queryAccessibleInterface(&widget);
  return interface && interface->state().selected;
}

// A line per picker shown under `root` that is read by the value it shows rather than by what
// it chooses ("English" instead of "Language"). Empty when every picker has a name of its own.
inline std::vector<std::string> valueNamedCombos(QWidget& root) {
  std::vector<std::string> found;
  for (auto* box : root.findChildren<QComboBox*>()) {
    if (!box->isVisibleTo(&root)) continue;
    if (box->accessibleName().trimmed().isEmpty() ||
        (!box->currentText().isEmpty() && accessibleNameOf(*box) == box->currentText().trimmed()))
      found.push_back("QComboBox '" + box->objectName().toStdString() + "' read as '" +
                      accessibleNameOf(*box).toStdString() + "'");
  }
  return found;
}

// A line per text shown under `root` whose words still carry the asterisks of their emphasis,
// on screen or as a screen reader reads it. Empty when every emphasis is rendered.
inline std::vector<std::string> labelsShowingMarks(QWidget& root) {
  std::vector<std::string> found;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root)) continue;
    QTextDocument document;
    auto format = label->textFormat();
    if (format == Qt::AutoText)
      format = Qt::mightBeRichText(label->text()) ? Qt::RichText : Qt::PlainText;
    if (format == Qt::MarkdownText)
      document.setMarkdown(label->text());
    else if (format == Qt::RichText)
      document.setHtml(label->text());
    else
      document.setPlainText(label->text());
    auto shown = document.toPlainText();
    if (shown.contains(QStringLiteral("**")) || accessibleNameOf(*label).contains("**"))
      found.push_back(shown.toStdString());
  }
  return found;
}

// The widgets under `root` that Tab visits, in the order it visits them, starting from the
// first in the window's focus chain.
inline std::vector<QWidget*> tabOrder(QWidget& root) {
  std::vector<QWidget*> order;
  QWidget* start = root.window();
  QWidget* widget = start;
  do {
    widget = widget->nextInFocusChain();
    bool inside = widget == &root || root.isAncestorOf(widget);
    if (inside && widget->isVisibleTo(root.window()) && widget->isEnabled() &&
        (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy())
      order.push_back(widget);
  } while (widget != start);
  return order;
}

// Controls shown and enabled under `root` that Tab never reaches.
inline std::vector<std::string> controlsOutOfTabOrder(QWidget& root) {
  auto order = tabOrder(root);
  std::vector<std::string> missing;
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root.window()) || !widget->isEnabled()) continue;
    if (!isInteractiveControl(*widget) || qobject_cast<QTabBar*>(widget)) continue;
    auto* target = widget->focusProxy() ? widget->focusProxy() : widget;
    if (std::find(order.begin(), order.end(), target) == order.end())
      missing.push_back(std::string(widget->metaObject()->className()) + " '" +
                        accessibleNameOf(*widget).toStdString() + "'");
  }
  return missing;
}

// The desktop's two palettes as a user may have them: Fusion's light one, and a dark one
// as dark desktop themes set it.
inline QPalette lightPalette() {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  return fusion->standardPalette();
}

inline QPalette darkPalette() {
  // KDE's Breeze Dark scheme as Qt's KDE theme hands it to a program (kdeglobals read under
  // XDG_CURRENT_DESKTOP=KDE): note its Light, darker than the buttons, and a window lighter than
  // its fields. Fusion draws a button's face lighter than both Button and Light.
  QPalette dark;
  struct Role {
    QPalette::ColorRole role;
    QRgb active, disabled;
  };
  for (const Role& each : std::initializer_list<Role>{
           {QPalette::WindowText, 0xfffcfcfc, 0xff626c76},
           {QPalette::Button, 0xff31363b, 0xff31363b},
           {QPalette::Light, 0xff181b1d, 0xff181b1d},
           {QPalette::Midlight, 0xff25292c, 0xff25292c},
           {QPalette::Dark, 0xff626c76, 0xff626c76},
           {QPalette::Mid, 0xff41484e, 0xff41484e},
           {QPalette::Text, 0xfffcfcfc, 0xff626c76},
           {QPalette::BrightText, 0xffffffff, 0xffffffff},
           {QPalette::ButtonText, 0xfffcfcfc, 0xff626c76},
           {QPalette::Base, 0xff1b1e20, 0xff31363b},
           {QPalette::Window, 0xff2a2e32, 0xff31363b},
           {QPalette::Shadow, 0xff767676, 0xffb1b1b1},
           {QPalette::Highlight, 0xff3daee9, 0xff41484e},
           {QPalette::HighlightedText, 0xfffcfcfc, 0xff25292c},
           {QPalette::Link, 0xff1d99f3, 0xff1d99f3},
           {QPalette::LinkVisited, 0xff9b59b6, 0xff9b59b6},
           {QPalette::AlternateBase, 0xff232629, 0xff232629},
           {QPalette::ToolTipBase, 0xff31363b, 0xff31363b},
           {QPalette::ToolTipText, 0xfffcfcfc, 0xfffcfcfc},
           // As the scheme leaves it under this Qt: half-transparent black.
           {QPalette::PlaceholderText, 0x80000000, 0x80000000},
       }) {
    for (auto group : {QPalette::Active, QPalette::Inactive})
      dark.setColor(group, each.role, QColor::fromRgba(each.active));
    dark.setColor(QPalette::Disabled, each.role, QColor::fromRgba(each.disabled));
  }
  return dark;
}

// How much lighter the lighter of two colours is (1 to 21), as the accessibility guidelines
// measure it; a colour with transparency is taken as it shows on `ground`.
inline double contrastBetween(QColor text, const QColor& ground) {
  double alpha = text.alphaF();
  text = QColor::fromRgbF(static_cast<float>(text.redF() * alpha + ground.redF() * (1 - alpha)),
                          static_cast<float>(text.greenF() * alpha + ground.greenF() * (1 - alpha)),
                          static_cast<float>(text.blueF() * alpha + ground.blueF() * (1 - alpha)));
  auto luminance = [](const QColor& color) {
    auto channel = [](double value) {
      return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
  };
  double a = luminance(text), b = luminance(ground);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A line per text shown under `root` in the current palette that reads at less than
// `minimum` against the window's ground (labels), or a field's (placeholders).
inline std::vector<std::string> textsBelowContrast(QWidget& root, double minimum = 4.5) {
  std::vector<std::string> found;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->text().trimmed().isEmpty()) continue;
    // On the window's ground, as the window's palette has it now.
    double ratio = contrastBetween(label->palette().color(label->foregroundRole()),
                                   label->window()->palette().color(QPalette::Window));
    if (ratio < minimum)
      found.push_back("'" + label->text().left(40).toStdString() + "' " + std::to_string(ratio));
  }
  for (auto* edit : root.findChildren<QLineEdit*>()) {
    if (!edit->isVisibleTo(&root) || edit->placeholderText().isEmpty()) continue;
    double ratio = contrastBetween(edit->palette().color(QPalette::PlaceholderText),
                                   edit->window()->palette().color(QPalette::Base));
    if (ratio < minimum)
      found.push_back("placeholder '" + edit->placeholderText().left(40).toStdString() + "' " +
                      std::to_string(ratio));
  }
  return found;
}

// The part of `widget` that shows in its window, in the window's coordinates: its rectangle
// less whatever its parents cut off (a scroll area's viewport, a too-small window). Empty when
// none of it shows.
inline QRect shownRect(QWidget& widget) {
  QRect shown = widget.rect();
  QWidget* at = &widget;
  while (!at->isWindow() && at->parentWidget()) {
    shown.translate(at->pos());
    at = at->parentWidget();
    shown &= at->rect();
  }
  return shown;
}

// How a text reads as it was painted: the pixel of `picture` within `area` (in the window's
// coordinates) that stands out most against the commonest one, its ground. Anti-aliased edges
// only lie between the two, so the text's own colour is what stands out most.
inline double paintedContrast(const QImage& picture, QRectF area) {
  double scale = picture.devicePixelRatio();
  QRect pixels =
      QRect(QPoint(qRound(area.left() * scale), qRound(area.top() * scale)),
            QPoint(qRound(area.right() * scale) - 1, qRound(area.bottom() * scale) - 1)) &
      picture.rect();
  if (pixels.isEmpty()) return 21;
  std::map<QRgb, int> counts;
  for (int y = pixels.top(); y <= pixels.bottom(); ++y)
    for (int x = pixels.left(); x <= pixels.right(); ++x)
      ++counts[picture.pixel(x, y) | 0xff000000];
  auto ground = std::max_element(counts.begin(), counts.end(), [](auto& one, auto& other) {
                  return one.second < other.second;
                })->first;
  double best = 1;
  for (auto& [colour, count] : counts)
    best = std::max(best, contrastBetween(QColor::fromRgb(colour), QColor::fromRgb(ground)));
  return best;
}

// A line per text under `root` that reads at less than `minimum` as it is painted in its
// window now: labels on whatever lies under them (a selected row, a tinted panel) and the
// labels of buttons on their own faces. Disabled controls are left out, as the guidelines do.
inline std::vector<std::string> paintedTextsBelowContrast(QWidget& root, double minimum = 4.5) {
  std::vector<std::string> found;
  QImage picture = root.window()->grab().toImage();
  auto check = [&](QWidget& widget, const QString& text, QRectF area) {
    double ratio = paintedContrast(picture, area);
    if (ratio < minimum)
      found.push_back("painted '" + text.left(40).toStdString() + "' " + std::to_string(ratio));
  };
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  for (auto* widget : widgets) {
    if (!widget->isVisibleTo(root.window()) || !widget->isEnabled()) continue;
    // Only what shows whole: part of a text may be all ground.
    QRect shown = shownRect(*widget);
    if (shown.size() != widget->size()) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (label->text().trimmed().isEmpty()) continue;
      QRect text = label->contentsRect().translated(label->mapTo(label->window(), QPoint()));
      check(*label, label->text(), text & shown);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      // Buttons whose label is content of its own are read through that content.
      if (button->text().trimmed().isEmpty() || !button->findChildren<QWidget*>().isEmpty())
        continue;
      // Inside the frame and the focus ring, where the face and the label are.
      check(*button, button->text(), QRectF(shown).adjusted(4, 4, -4, -4));
    }
  }
  return found;
}

// A line per way `window` does not fit on its screen: the window, frame included, larger than
// the screen's free area or partly outside it; a button, control or text under it that can't
// be seen whole even once the scroll areas around it have brought it into view (outside the
// window, cut by a parent that gives it too little room, a wrapped text taller than its
// space). Rows of lists scroll on their own and are left out.
inline std::vector<std::string> unfitOnScreen(QWidget& window) {
  std::vector<std::string> found;
  QRect free = window.screen()->availableGeometry();
  QRect frame = window.frameGeometry();
  if (frame.width() > free.width() || frame.height() > free.height())
    found.push_back("window " + std::to_string(frame.width()) + "x" +
                    std::to_string(frame.height()) + " on a screen of " +
                    std::to_string(free.width()) + "x" + std::to_string(free.height()));
  else if (!free.contains(frame))
    found.push_back("window at " + std::to_string(frame.x()) + "," + std::to_string(frame.y()) +
                    " " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                    " past the edge of a screen of " + std::to_string(free.width()) + "x" +
                    std::to_string(free.height()));
  auto describe = [](QWidget& widget) {
    QString text = widget.accessibleName();
    if (auto* label = qobject_cast<QLabel*>(&widget)) text = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(&widget))
      if (!button->text().isEmpty()) text = button->text();
    return std::string(widget.metaObject()->className()) + " '" + text.left(40).toStdString() + "'";
  };
  for (auto* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&window)) continue;
    auto* label = qobject_cast<QLabel*>(widget);
    bool text = label && !label->text().trimmed().isEmpty();
    if (!text && !isInteractiveControl(*widget)) continue;
    bool inRow = false;
    std::vector<QScrollArea*> scrolls;
    for (auto* parent = widget->parentWidget(); parent && parent != &window;
         parent = parent->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(parent))
        scrolls.push_back(scroll);
      else if (qobject_cast<QAbstractItemView*>(parent))
        inRow = true;
    }
    if (inRow) continue;
    // A control larger than its scroll area (a text view, a long list) scrolls within itself.
    // The whole widget is brought into view (for a field Qt would show only its cursor).
    bool larger = false;
    for (auto* scroll : scrolls) {
      QRect at(widget->mapTo(scroll->widget(), QPoint()), widget->size());
      scroll->ensureVisible(at.center().x(), at.center().y(), at.width() / 2 + 1,
                            at.height() / 2 + 1);
      larger = larger || widget->height() > scroll->viewport()->height() ||
               widget->width() > scroll->viewport()->width();
    }
    QApplication::processEvents();
    if (!larger && shownRect(*widget).size() != widget->size())
      found.push_back(describe(*widget) + " not whole in the window");
    // Wrapped text as the label draws it, at the fractional sizes a scaled font has.
    if (label && text && label->wordWrap() &&
        (Qt::mightBeRichText(label->text())
             ? label->heightForWidth(label->width()) > label->height()
             : QFontMetricsF(label->font())
                       .boundingRect(QRectF(0, 0, label->contentsRect().width(), 1e6),
                                     Qt::TextWordWrap | label->alignment(), label->text())
                       .height() > label->contentsRect().height() + 0.5))
      found.push_back(describe(*widget) + " lines cut off");
    if (label && text && !label->wordWrap() && !Qt::mightBeRichText(label->text()) &&
        label->pixmap().isNull() && label->fontMetrics().height() > label->contentsRect().height())
      found.push_back(describe(*widget) + " cut at the bottom");
    if (auto* button = qobject_cast<QPushButton*>(widget);
        button && !button->text().isEmpty() &&
        (button->sizeHint().width() > button->width() ||
         button->minimumSizeHint().height() > button->height()))
      found.push_back(describe(*widget) + " smaller than its label");
  }
  return found;
}

// A line per control of `controls` that a user does not see whole as the window opens, before
// anything is scrolled: hidden, cut by the edge of what a scroll area shows (its viewport, not
// the window), by its window, or on a part of the window past the screen's free area.
inline std::vector<std::string> hiddenBeforeScrolling(std::initializer_list<QWidget*> controls) {
  std::vector<std::string> found;
  for (auto* control : controls) {
    if (!control) {
      found.push_back("a control that is not there");
      continue;
    }
    QString text = control->accessibleName();
    if (auto* button = qobject_cast<QAbstractButton*>(control); button && !button->text().isEmpty())
      text = button->text();
    std::string name =
        std::string(control->metaObject()->className()) + " '" + text.left(40).toStdString() + "'";
    if (!control->isVisible()) {
      found.push_back(name + " not shown");
      continue;
    }
    QRect shown = shownRect(*control);
    QWidget* window = control->window();
    QPoint at = control->mapTo(window, QPoint());
    if (shown != QRect(at, control->size())) {
      found.push_back(name + " at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " +
                      std::to_string(control->width()) + "x" + std::to_string(control->height()) +
                      " shows only " + std::to_string(shown.width()) + "x" +
                      std::to_string(shown.height()));
      continue;
    }
    QRect onScreen(window->mapToGlobal(shown.topLeft()), shown.size());
    QRect free = window->screen()->availableGeometry();
    if (!free.contains(onScreen))
      found.push_back(name + " at " + std::to_string(onScreen.x()) + "," +
                      std::to_string(onScreen.y()) + " past the edge of a screen of " +
                      std::to_string(free.width()) + "x" + std::to_string(free.height()));
  }
  return found;
}

// Pictures of the widget in both palettes: "<name>-light.png" and "<name>-dark.png". The
// application's palette is back as it was afterwards.
inline void saveSnapshots(QWidget& widget, const std::string& name) {
  const QPalette before = QApplication::palette();
  for (auto [suffix, palette] : {std::pair{"-light", lightPalette()}, {"-dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    QApplication::processEvents();
    saveSnapshot(widget, name + suffix);
  }
  QApplication::setPalette(before);
  QApplication::processEvents();
}

// The texts under `root` that read poorly in the light or the dark palette, each marked with
// the palette. The application's palette is back as it was afterwards.
inline std::vector<std::string> poorlyReadableTexts(QWidget& root, double minimum = 4.5) {
  std::vector<std::string> found;
  const QPalette before = QApplication::palette();
  for (auto [name, palette] : {std::pair{"light: ", lightPalette()}, {"dark: ", darkPalette()}}) {
    QApplication::setPalette(palette);
    QApplication::processEvents();
    // Labels as painted, on whatever lies under them; a field's prompt by its colours.
    for (auto& line : textsBelowContrast(root, minimum))
      if (line.rfind("placeholder ", 0) == 0) found.push_back(name + line);
    for (auto& line : paintedTextsBelowContrast(root, minimum)) found.push_back(name + line);
  }
  QApplication::setPalette(before);
  QApplication::processEvents();
  return found;
}

}  // namespace tarnwick::testing

#include "App/SetupScreens/ProviderPickerView.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/SetupScreens/FormControls.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr int sidebarWidth = 210;
constexpr int searchWidth = 340;

// A sidebar entry: its title and, at the far end, how many services it holds.
class SectionRow : public PanelButton {
 public:
  SectionRow(const ProviderPicker::Section& section, std::size_t count) {
    setFills({}, toneOf(NamedColor::primary, 0.05), 6);
    // The accent, deepened where the desktop's is too light for the white title to read on it.
    setSelectedFill([](const QPalette& palette) { return accentFill(palette); });
    auto* row = contentLayout();
    row->setContentsMargins(10, 6, 10, 6);
    title_ = makeLabel(qtext(section.title()), TextStyle::callout);
    // Some languages' section names are longer than the sidebar is wide: they take a second
    // line rather than lose their end.
    title_->setWordWrap(true);
    row->addWidget(title_, 1);
    // Counts in tabular digits, so that they line up down the sidebar.
    count_ = new TabularNumber(static_cast<long long>(count), TextStyle::callout);
    row->addWidget(count_);
    setAccessibleName(title_->text());
    setAccessibleDescription(count_->text());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    showSelected(false);
  }

  void showSelected(bool selected) {
    setSelected(selected);
    title_->setFont(textFont(TextStyle::callout, selected ? QFont::DemiBold : QFont::Normal));
    title_->setForegroundRole(selected ? QPalette::HighlightedText : QPalette::WindowText);
    count_->setForegroundRole(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
  }

 private:
  QLabel* title_;
  QLabel* count_;
};

}  // namespace

// --- ProviderTile

ProviderTile::ProviderTile(Preset preset, std::function<void()> action, QWidget* parent)
    : PanelButton(parent), preset_(std::move(preset)) {
  setFills(toneOf(NamedColor::primary, 0.04), toneOf(NamedColor::accent, 0.12), 8);
  auto subtitle = qtext(localized(preset_.subtitle));
  setToolTip(subtitle);
  setAccessibleName(qtext(preset_.title));
  setAccessibleDescription(subtitle);
  auto* row = contentLayout();
  setInsets(row, 8, 10);
  row->addWidget(new ConnectionIcon(preset_, 32), 0, Qt::AlignVCenter);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  words->addWidget(new ElidedLabel(qtext(preset_.title), TextStyle::callout, QFont::Medium));
  words->addWidget(
      new ElidedLabel(subtitle, TextStyle::caption, QFont::Normal, QPalette::PlaceholderText));
  row->addLayout(words, 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

// --- ProviderPickerView

ProviderPickerView::ProviderPickerView(AppModel& model, std::function<void(const Preset&)> choose,
                                       std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      model_(model.shared_from_this()),
      choose_(std::move(choose)),
      close_(std::move(close)) {
  auto* column = new QVBoxLayout(this);
  setInsets(column, 0, 0);

  // Header: title and search.
  auto* header = new QHBoxLayout;
  setInsets(header, 20, 16);
  header->addWidget(
      makeLabel(qtext(localized("Add a Connection")), TextStyle::title2, QFont::DemiBold));
  header->addStretch();
  auto* searchBox = new Panel(8, toneOf(NamedColor::primary, 0.06));
  searchBox->setFixedWidth(searchWidth);
  auto* searchRow = new QHBoxLayout(searchBox);
  setInsets(searchRow, 8, 6);
  searchRow->addWidget(
      new SymbolView("magnifyingglass", 14, paletteTone(QPalette::PlaceholderText)));
  search_ = new QLineEdit;
  search_->setFrame(false);
  auto prompt = qtext(localized("Search services, e.g. SFTP, Wasabi, Dropbox"));
  search_->setPlaceholderText(prompt);
  search_->setAccessibleName(qtext(localized("Search services")));
  QPalette clear = search_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  search_->setPalette(clear);
  connect(search_, &QLineEdit::textChanged, this,
          [this](const QString& text) { picker_.setSearch(text.toStdString()); });
  search_->installEventFilter(this);
  searchRow->addWidget(search_, 1);
  header->addWidget(searchBox);
  column->addLayout(header);
  column->addWidget(makeDivider());

  // Body: the catalogue's loading or failure, or the sidebar beside the grid.
  body_ = new QStackedWidget;
  loading_ = new QWidget;
  {
    auto* state = new QVBoxLayout(loading_);
    setInsets(state, 11, 10);
    state->addStretch();
    auto* spinner = new ActivitySpinner(24);
    spinner->setAccessibleName(qtext(localized("Loading services…")));
    state->addWidget(spinner, 0, Qt::AlignHCenter);
    state->addWidget(makeLabel(qtext(localized("Loading services…")), TextStyle::body,
                               QFont::Normal, QPalette::PlaceholderText),
                     0, Qt::AlignHCenter);
    state->addStretch();
  }
  failed_ = new QWidget;
  {
    auto* state = new QVBoxLayout(failed_);
    setInsets(state, 11, 10);
    state->addStretch();
    state->addWidget(new SymbolView("exclamationmark.triangle", 36, toneOf(NamedColor::orange)), 0,
                     Qt::AlignHCenter);
    state->addWidget(
        makeLabel(qtext(localized("Couldn't load the list of services")), TextStyle::headline), 0,
        Qt::AlignHCenter);
    failureMessage_ = makeWrappingLabel({}, TextStyle::caption, QPalette::PlaceholderText);
    failureMessage_->setAlignment(Qt::AlignHCenter);
    failureMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long message wraps in the middle of the space, not across all of it.
    auto* middle = new QHBoxLayout;
    middle->addStretch(1);
    middle->addWidget(failureMessage_, 3);
    middle->addStretch(1);
    state->addLayout(middle);
    tryAgain_ = new QPushButton(qtext(localized("Try Again")));
    tryAgain_->setAutoDefault(false);
    connect(tryAgain_, &QPushButton::clicked, this,
            [model = model_] { runInBackground([model] { model->loadCatalog(); }); });
    state->addWidget(tryAgain_, 0, Qt::AlignHCenter);
    state->addStretch();
  }
  auto* browse = new QWidget;
  {
    auto* row = new QHBoxLayout(browse);
    setInsets(row, 0, 0);
    auto* sidebar = new Panel(0, underPageTone(0.5));
    sidebar->setFixedWidth(sidebarWidth);
    // Lower than its entries and the hint (a small screen, a large scale), the sidebar scrolls
    // rather than squeezing them.
    auto* sideContent = new QWidget;
    auto* sideScroll = makeScrollArea(sideContent);
    sideScroll->viewport()->setAutoFillBackground(false);
    sideContent->setAutoFillBackground(false);
    auto* sideOuter = new QVBoxLayout(sidebar);
    setInsets(sideOuter, 0, 0);
    sideOuter->addWidget(sideScroll);
    auto* sideColumn = new QVBoxLayout(sideContent);
    setInsets(sideColumn, 12, 2);
    sidebarRows_ = new QVBoxLayout;
    sidebarRows_->setSpacing(2);
    sideColumn->addLayout(sidebarRows_);
    sideColumn->addStretch();
    auto* hint = new PanelButton;
    hint->setFills(toneOf(NamedColor::primary, 0.05), toneOf(NamedColor::primary, 0.09), 8);
    auto* hintText = new QLabel;
    setEmphasisText(hintText,
                    qtext(localized("Can't find yours? Any service that works with S3 can use "
                                    "**Other S3-Compatible Storage**.")));
    hintText->setWordWrap(true);
    hintText->setFont(textFont(TextStyle::caption));
    hintText->setForegroundRole(QPalette::PlaceholderText);
    hint->contentLayout()->setContentsMargins(10, 10, 10, 10);
    hint->contentLayout()->addWidget(hintText);
    hint->setAccessibleName(qtext(localized("Other S3-Compatible Storage")));
    hint->setAccessibleDescription(hintText->accessibleName());
    hint->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    connect(hint, &QAbstractButton::clicked, this, [this] {
      if (auto other = ProviderPicker::otherS3(Preset::all(model_->backends())))
        if (choose_) choose_(*other);
    });
    otherS3_ = hint;
    sideColumn->addWidget(hint);
    row->addWidget(sidebar);
    row->addWidget(makeDivider(Qt::Vertical));

    auto* gridArea = new QWidget;
    auto* gridColumn = new QVBoxLayout(gridArea);
    setInsets(gridColumn, 20, 12);
    auto* headingBlock = new QVBoxLayout;
    headingBlock->setSpacing(3);
    heading_ = makeLabel({}, TextStyle::title3, QFont::DemiBold);
    headingBlock->addWidget(heading_);
    popularHint_ = makeLabel(
        qtext(localized("What most people connect first. Pick a category on the left for the "
                        "rest.")),
        TextStyle::callout, QFont::Normal, QPalette::PlaceholderText, true);
    headingBlock->addWidget(popularHint_);
    gridColumn->addLayout(headingBlock);
    grid_ = new QGridLayout;
    grid_->setSpacing(8);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    gridColumn->addLayout(grid_);
    noMatch_ = makeLabel({}, TextStyle::body, QFont::Normal, QPalette::PlaceholderText, true);
    noMatch_->setAlignment(Qt::AlignHCenter);
    noMatch_->setContentsMargins(0, 40, 0, 0);
    gridColumn->addWidget(noMatch_);
    gridColumn->addStretch();
    auto* scroll = makeScrollArea(gridArea);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    row->addWidget(scroll, 1);
  }
  body_->addWidget(loading_);
  body_->addWidget(failed_);
  body_->addWidget(browse);
  column->addWidget(body_, 1);
  column->addWidget(makeDivider());

  auto* footer = new QHBoxLayout;
  setInsets(footer, 14, 6);
  footer->addStretch();
  cancel_ = new QPushButton(qtext(localized("Cancel")));
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (close_) close_();
  });
  footer->addWidget(cancel_);
  column->addLayout(footer);

  QPointer<ProviderPickerView> guard(this);
  picker_.subscribe([guard] {
    if (guard) guard->refresh();
  });
  modelToken_ = model_->subscribe([guard](AppModel::Property property) {
    if (!guard) return;
    if (property == AppModel::Property::backends) {
      // A new catalogue: new presets behind the same ids.
      for (auto& [id, tile] : guard->tiles_) tile->deleteLater();
      guard->tiles_.clear();
      guard->shown_.clear();
      guard->shownIDs_.clear();
      guard->rowSections_.clear();
    }
    if (property == AppModel::Property::backends || property == AppModel::Property::catalogError)
      guard->refresh();
  });
  refresh();
}

ProviderPickerView::~ProviderPickerView() {
  model_->unsubscribe(modelToken_);
}

QWidget* ProviderPickerView::catalogueState() const {
  return body_->currentWidget() == loading_ || body_->currentWidget() == failed_
             ? body_->currentWidget()
             : nullptr;
}

void ProviderPickerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Typing goes straight into the search.
  search_->setFocus(Qt::OtherFocusReason);
}

void ProviderPickerView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    cancel_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ProviderPickerView::eventFilter(QObject* watched, QEvent* event) {
  // Return or Down in the search goes on to the first service shown, ready to be chosen.
  if (watched == search_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    bool onward = key->key() == Qt::Key_Down || key->key() == Qt::Key_Return ||
                  key->key() == Qt::Key_Enter;
    if (onward && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !shown_.empty() &&
        shown_.front()->isVisible()) {
      shown_.front()->setFocus(Qt::TabFocusReason);
      scrollIntoView(shown_.front());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ProviderPickerView::refreshCatalogueState() {
  using Body = ProviderPicker::Body;
  switch (
      ProviderPicker::body(model_->backends(), model_->catalogError(), model_->catalogLoaded())) {
    case Body::loading: body_->setCurrentWidget(loading_); break;
    case Body::failed:
      failureMessage_->setText(qtext(ProviderPicker::failureMessage(model_->catalogError())));
      body_->setCurrentWidget(failed_);
      break;
    case Body::ready: body_->setCurrentIndex(2); break;
  }
}

void ProviderPickerView::refresh() {
  refreshCatalogueState();
  if (search_->text().toStdString() != picker_.search()) search_->setText(qtext(picker_.search()));
  if (!model_->backends().empty()) {
    auto all = Preset::all(model_->backends());
    rebuildSidebar(all);
    refreshGrid(all);
  }
  orderTabs(this);
}

void ProviderPickerView::rebuildSidebar(const std::vector<Preset>& all) {
  std::vector<std::pair<ProviderPicker::Section, std::size_t>> sections;
  for (const auto& section : ProviderPicker::sections(all))
    sections.emplace_back(section, ProviderPicker::presets(all, section).size());
  if (sections != rowSections_) {
    for (auto* row : rows_) {
      discard(row);
    }
    rows_.clear();
    rowSections_ = sections;
    for (const auto& [section, count] : sections) {
      auto* row = new SectionRow(section, count);
      connect(row, &QAbstractButton::clicked, this,
              [this, section = section] { picker_.select(section); });
      rows_.push_back(row);
      sidebarRows_->addWidget(row);
      row->show();
    }
    // Tab follows the order of the children: the hint comes after the rows.
    otherS3_->raise();
  }
  for (std::size_t index = 0; index < rows_.size(); ++index)
    static_cast<SectionRow*>(rows_[index])
        ->showSelected(picker_.isSelected(rowSections_[index].first));
  otherS3_->setVisible(ProviderPicker::otherS3(all).has_value());
}

void ProviderPickerView::refreshGrid(const std::vector<Preset>& all) {
  heading_->setText(qtext(picker_.heading()));
  popularHint_->setVisible(picker_.showsPopularHint());
  auto presets = picker_.shown(all);
  noMatch_->setVisible(presets.empty());
  noMatch_->setText(qtext(picker_.noMatchText()));
  std::vector<std::string> ids;
  for (const auto& preset : presets) ids.push_back(preset.id);
  if (ids == shownIDs_) return;
  shownIDs_ = ids;
  while (auto* item = grid_->takeAt(0)) delete item;
  for (auto* tile : shown_) tile->hide();
  shown_.clear();
  int index = 0;
  for (const auto& preset : presets) {
    auto& tile = tiles_[preset.id];
    if (!tile)
      tile = new ProviderTile(preset, [this, preset] {
        if (choose_) choose_(preset);
      });
    grid_->addWidget(tile, index / 2, index % 2);
    tile->show();
    // Tab follows the order of the children, so they follow the grid's.
    tile->raise();
    shown_.push_back(tile);
    ++index;
  }
}

}  // namespace tarnwick

#include "RadioGroup.h"

#include <QKeyEvent>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <algorithm>

TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent)
    : QGroupBox(caption, parent), buttons_(this), columns_(std::max(columns, 1))
{
    // Inside a panel a screen reader would name the group after the panel's
    // caption, which Qt prefers to the group's own.
    setAccessibleName(caption);
    for (int i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items[i], this);
        button->setObjectName(QStringLiteral("Item%1").arg(i));
        button->installEventFilter(this);
        buttons_.addButton(button, i);
    }
    connect(&buttons_, &QButtonGroup::idToggled, this, &TRadioGroup::moveTabStop);
    arrangeItems();
    moveTabStop();
}

int TRadioGroup::ItemIndex() const
{
    return buttons_.checkedId();
}

void TRadioGroup::SetItemIndex(int index)
{
    // An exclusive group refuses to uncheck its checked button, so the
    // exclusivity is lifted while no item is to stay selected.
    if (index < 0 || index >= ItemCount()) {
        buttons_.setExclusive(false);
        for (QAbstractButton *button : buttons_.buttons())
            button->setChecked(false);
        buttons_.setExclusive(true);
        return;
    }
    buttons_.button(index)->setChecked(true);
}

QRadioButton *TRadioGroup::Item(int index) const
{
    return qobject_cast<QRadioButton *>(buttons_.button(index));
}

int TRadioGroup::ItemCount() const
{
    return static_cast<int>(buttons_.buttons().size());
}

void TRadioGroup::resizeEvent(QResizeEvent *event)
{
    QGroupBox::resizeEvent(event);
    arrangeItems();
}

// Items share the area below the caption evenly: column after column, each
// column filled from the top before the next one starts.
void TRadioGroup::arrangeItems()
{
    const int count = ItemCount();
    if (count == 0)
        return;
    const int rows = (count + columns_ - 1) / columns_;
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const QRect area = style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this)
                           .adjusted(4, 0, -2, 0);
    const int columnWidth = area.width() / columns_;
    const int rowHeight = std::max(area.height() / rows, 1);
    for (int i = 0; i < count; ++i) {
        const int column = i / rows;
        const int row = i % rows;
        buttons_.button(i)->setGeometry(area.left() + column * columnWidth, area.top() + row * rowHeight,
                                        columnWidth, rowHeight);
    }
}

// Only the stop takes Tab focus; the other items still take a click.
void TRadioGroup::moveTabStop()
{
    const int stop = std::max(ItemIndex(), 0);
    for (int i = 0; i < ItemCount(); ++i)
        buttons_.button(i)->setFocusPolicy(i == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

bool TRadioGroup::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QGroupBox::eventFilter(watched, event);
    const int from = buttons_.id(qobject_cast<QAbstractButton *>(watched));
    if (from < 0)
        return false;
    switch (static_cast<QKeyEvent *>(event)->key()) {
    case Qt::Key_Down:
    case Qt::Key_Right:
        selectByArrow(from, 1);
        return true;
    case Qt::Key_Up:
    case Qt::Key_Left:
        selectByArrow(from, -1);
        return true;
    default:
        return false;
    }
}

void TRadioGroup::selectByArrow(int from, int step)
{
    const int count = ItemCount();
    QAbstractButton *next = buttons_.button((from + step + count) % count);
    next->setFocus(Qt::TabFocusReason);
    next->click();
}

#include "RadioGroup.h"

#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <algorithm>

TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent)
    : QGroupBox(caption, parent), buttons_(this), columns_(std::max(columns, 1))
{
    for (int i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items[i], this);
        button->setObjectName(QStringLiteral("Item%1").arg(i));
        buttons_.addButton(button, i);
    }
    arrangeItems();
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

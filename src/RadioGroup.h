// A framed, captioned set of mutually exclusive items: string items laid out
// in columns that fill from top to bottom, and the index of the selected item
// (-1 for none). Qt has the parts but not the whole.
//
// On the keyboard the group is one stop, entered at its selected item (the
// first where none is selected); the arrow keys move the selection through
// the items in order, wrapping round, as classic radio groups do.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QRadioButton>
#include <QStringList>

// A radio button that the operator can check but never uncheck by a click,
// even when it stands alone; only the program unchecks it.
class TRadioButton : public QRadioButton {
    Q_OBJECT
public:
    using QRadioButton::QRadioButton;

protected:
    void nextCheckState() override { setChecked(true); }
};

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent = nullptr);

    int ItemIndex() const;
    void SetItemIndex(int index);
    QRadioButton *Item(int index) const;
    int ItemCount() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void arrangeItems();
    void moveTabStop();
    void selectByArrow(int from, int step);

    QButtonGroup buttons_;
    int columns_;
};

// A framed, captioned set of mutually exclusive items: string items laid out
// in columns that fill from top to bottom, and the index of the selected item
// (-1 for none). Qt has the parts but not the whole.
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

private:
    void arrangeItems();

    QButtonGroup buttons_;
    int columns_;
};

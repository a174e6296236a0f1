// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLabel>

/**
 * A one-line label that ends its text with "…" where it is narrower than the
 * text, instead of cutting a word in half. text() stays the whole text (the
 * caller puts it in the tool tip when the label may be cut). Its minimum
 * width is small, so a layout may give it less than its text needs.
 */
class ElidingLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidingLabel(QWidget *parent = nullptr);

    /// What is drawn at the label's present width.
    QString displayedText() const;
    /// True when displayedText() is shorter than text().
    bool isElided() const { return displayedText() != text(); }

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

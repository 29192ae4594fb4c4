#pragma once

#include <QLabel>

class QMouseEvent;

/// Title-bar close label: any mouse press on it becomes Mouse_Pressed_Exit().
class label_exit : public QLabel
{
    Q_OBJECT

public:
    explicit label_exit(QWidget *parent);
    ~label_exit() override;

signals:
    void Mouse_Pressed_Exit();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

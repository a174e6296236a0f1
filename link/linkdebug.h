#pragma once

#include <QDebug>

/// Debug line of the link sources: "[" file ":" line "]" and then the values.
#define LINK_DEBUG qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]"

/*
 * Finds the Config for a QML object through its context; null without a context or a QmlModel
 * under "model".
 */
#include "velmora/model/qml_model.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace velmora::model {

Config* QmlModel::of(const QObject* object) {
    auto* context = qmlContext(object);
    if (!context) return nullptr;
    auto* model = qobject_cast<QmlModel*>(context->contextProperty(QStringLiteral("model")).value<QObject*>());
    return model ? &model->config() : nullptr;
}

}  // namespace velmora::model

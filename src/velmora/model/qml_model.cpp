#include "velmora/model/qml_model.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace velmora::model {

void QmlModel::install(QQmlEngine& engine) { engine.setProperty(kEngineProperty, QVariant::fromValue<QObject*>(this)); }

Config* QmlModel::of(const QObject* object) {
    // Kept on the engine, not in a context: a list's rows have contexts of their
    // own whose names (such as "model") would hide it.
    auto* engine = qmlEngine(object);
    if (!engine) return nullptr;
    auto* model = qobject_cast<QmlModel*>(engine->property(kEngineProperty).value<QObject*>());
    return model ? &model->config() : nullptr;
}

}  // namespace velmora::model

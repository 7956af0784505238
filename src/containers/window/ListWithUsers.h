#pragma once

#include "containers/engine/ContainerAttachment.h"
#include "containers/engine/DockerClient.h"
#include "containers/window/ExchangeFailure.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra {

// A list of the engine's (volumes, networks) with the containers that use its entries: the two are
// asked for together, since neither engine names a volume's or a network's users in the list itself.
template<typename Record> struct ListWithUsers {
    QList<Record> records;
    QList<engine::ContainerAttachment> containers;
    // What the user reads when either answer failed or could not be read: the engine's own words,
    // else the exchange's.
    std::optional<QString> failure;

    // `Record::listFromJson` reads the answer to GET `path`.
    static QCoro::Task<ListWithUsers> fetch(std::shared_ptr<engine::DockerClient> client, QString path) {
        auto recordsFetch = client->request(QStringLiteral("GET"), path, std::nullopt, 30);
        auto containersFetch = client->request(QStringLiteral("GET"),
                                               QStringLiteral("/containers/json?all=1"), std::nullopt, 30);
        ListWithUsers result;
        try {
            const engine::DockerClient::Response recordsAnswer = co_await std::move(recordsFetch);
            const engine::DockerClient::Response containersAnswer = co_await std::move(containersFetch);
            if (!recordsAnswer.isSuccess())
                result.failure = recordsAnswer.errorMessage();
            else if (!containersAnswer.isSuccess())
                result.failure = containersAnswer.errorMessage();
            else {
                result.records = Record::listFromJson(recordsAnswer.body);
                result.containers = engine::ContainerAttachment::listFromJson(containersAnswer.body);
            }
        } catch (const std::exception& error) {
            result.failure = exchangeFailureText(error);
        }
        co_return result;
    }
};

} // namespace tovra

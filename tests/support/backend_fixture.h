#pragma once
// A local backend on a free loopback port for a test, with client options that trust it.
#include <memory>

#include "dev_backend.h"
#include "net/http_client.h"

class BackendFixture {
public:
    // Starts the backend; throws std::runtime_error when it cannot listen.
    explicit BackendFixture(DevBackend::Options options = {});
    ~BackendFixture();

    DevBackend& backend() { return *m_backend; }
    DevBackend* operator->() { return m_backend.get(); }
    QString baseUrl() const { return m_backend->baseUrl(); }
    // The base URL set, the backend's CA trusted, short time-outs so a fault shows quickly.
    HttpClientOptions clientOptions() const;

private:
    std::unique_ptr<DevBackend> m_backend;
};

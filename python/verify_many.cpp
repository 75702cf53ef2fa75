// SPDX-License-Identifier: Apache-2.0
// verify_many.cpp: Policy.verify_many(): an iterator of (source, Result) in
// the order of the input, with the verifications on a pool of threads that
// never touch Python. The input is read lazily, a bounded window ahead of
// the caller; sources are resolved (and bytes held) on the caller's thread,
// with the GIL, and released there when their result is handed out.
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "binding.h"

namespace quarnel_py {
namespace {

// Sources resolved ahead of the one handed out next, per thread.
constexpr size_t kWindowPerJob = 4;

class ManyIterator {
public:
    ManyIterator(SharedTrust trust, py::object sources, unsigned jobs)
        : m_trust(std::move(trust)), m_input(py::iter(sources)), m_jobs(jobs), m_window(jobs * kWindowPerJob)
    {
    }

    ManyIterator(const ManyIterator &) = delete;
    ManyIterator &operator=(const ManyIterator &) = delete;

    ~ManyIterator()
    {
        // Work not begun is dropped; a verification under way ends first, as
        // its bytes and result live in a slot.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_work.clear();
        }
        m_workReady.notify_all();
        if (!m_workers.empty()) {
            py::gil_scoped_release release;
            for (std::thread &t : m_workers)
                t.join();
        }
    }

    py::tuple Next()
    {
        Fill();
        if (m_pending.empty())
            throw py::stop_iteration();
        Slot &front = *m_pending.front();
        if (front.error) {
            std::unique_ptr<Slot> gone = std::move(m_pending.front());
            m_pending.pop_front();
            std::rethrow_exception(gone->error);
        }
        if (m_jobs == 1) {
            py::gil_scoped_release release;
            front.source.Verify(m_trust.get(), &front.result.r);
        } else {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_done.wait(lock, [&] { return front.ready; });
        }
        std::unique_ptr<Slot> slot = std::move(m_pending.front());
        m_pending.pop_front();
        slot->source.Release();
        return py::make_tuple(slot->object, slot->result);
    }

private:
    struct Slot {
        py::object object;  // the source as given
        Source source;
        Result result;
        std::exception_ptr error;  // raised in its turn: a wrong source, or the input's own error
        bool ready = false;        // under m_mutex
    };

    // Reads the input up to the window and hands the new sources to the pool.
    void Fill()
    {
        const size_t window = m_jobs == 1 ? 1 : m_window;
        while (!m_exhausted && m_pending.size() < window) {
            auto slot = std::make_unique<Slot>();
            slot->result.r = EmptyVerifyResult();
            PyObject *item = PyIter_Next(m_input.ptr());
            if (item == nullptr) {
                m_exhausted = true;
                if (PyErr_Occurred() == nullptr)
                    break;
                slot->error = std::make_exception_ptr(py::error_already_set());
                m_pending.push_back(std::move(slot));
                break;
            }
            slot->object = py::reinterpret_steal<py::object>(item);
            try {
                slot->source = Source::From(slot->object);
            } catch (...) {
                slot->error = std::current_exception();
            }
            Slot *raw = slot.get();
            const bool queue = !slot->error && m_jobs > 1;
            m_pending.push_back(std::move(slot));
            if (queue) {
                StartWorkers();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_work.push_back(raw);
                }
                m_workReady.notify_one();
            }
        }
    }

    void StartWorkers()
    {
        if (!m_workers.empty())
            return;
        for (unsigned i = 0; i < m_jobs; ++i)
            m_workers.emplace_back([this] { Work(); });
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_workReady.wait(lock, [&] { return m_stopping || !m_work.empty(); });
            if (m_stopping)
                return;
            Slot *slot = m_work.front();
            m_work.pop_front();
            lock.unlock();
            slot->source.Verify(m_trust.get(), &slot->result.r);
            lock.lock();
            slot->ready = true;
            m_done.notify_all();
        }
    }

    SharedTrust m_trust;
    py::iterator m_input;
    unsigned m_jobs;
    size_t m_window;
    bool m_exhausted = false;
    std::deque<std::unique_ptr<Slot>> m_pending;  // in input order; touched with the GIL only

    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_done;
    std::deque<Slot *> m_work;  // not yet begun, under m_mutex
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

}  // namespace

py::object VerifyMany(SharedTrust trust, py::object sources, py::object jobs)
{
    unsigned n = 0;
    if (jobs.is_none()) {
        n = std::thread::hardware_concurrency();
        if (n == 0)
            n = 1;
    } else {
        if (PyBool_Check(jobs.ptr()) || !PyLong_Check(jobs.ptr()))
            throw py::type_error(std::string("jobs is an int or None, not ") + Py_TYPE(jobs.ptr())->tp_name);
        const long long v = PyLong_AsLongLong(jobs.ptr());
        if (v < 1 || v > 1024) {
            PyErr_Clear();
            throw py::value_error("jobs wants a number of threads from 1 to 1024");
        }
        n = static_cast<unsigned>(v);
    }
    return py::cast(new ManyIterator(std::move(trust), std::move(sources), n),
                    py::return_value_policy::take_ownership);
}

void DefineVerifyMany(py::module_ &m)
{
    py::class_<ManyIterator>(m, "VerifyManyIterator", "The iterator of Policy.verify_many().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ManyIterator::Next);
}

}  // namespace quarnel_py

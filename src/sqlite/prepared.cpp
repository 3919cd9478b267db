#include "sqlite/prepared.h"

namespace quend::prepared {

using sqlite::core::StepOutcome;

Status bind(sqlite::core::Stmt& stmt, std::span<const Value> values) {
    if (static_cast<std::size_t>(stmt.parameterCount()) != values.size())
        return Error::ParameterCountMismatch;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        int p = static_cast<int>(i) + 1;
        switch (v.tag) {
        case Value::Tag::null_value:
            QD_TRY(stmt.bindNull(p));
            break;
        case Value::Tag::integer:
            QD_TRY(stmt.bindInt64(p, v.integer));
            break;
        case Value::Tag::real:
            QD_TRY(stmt.bindDouble(p, v.real));
            break;
        case Value::Tag::text:
            QD_TRY(stmt.bindText(p, v.text()));
            break;
        case Value::Tag::blob:
            QD_TRY(stmt.bindBlob(p, v.bytes));
            break;
        default:
            // Only a tag forged by a cast gets here; decoders reject unknown ones.
            return Error::SqliteMisuse;
        }
    }
    return okStatus();
}

Status execute(sqlite::core::Db& db, std::span<const Statement> statements) {
    for (const Statement& st : statements) {
        // The statement finalizes itself on every path out of this block.
        sqlite::core::Stmt stmt = QD_TRY_VALUE(db.prepare(st.sql));
        QD_TRY(bind(stmt, st.values));
        while (QD_TRY_VALUE(stmt.step()) == StepOutcome::row) {
        }
    }
    return okStatus();
}

} // namespace quend::prepared

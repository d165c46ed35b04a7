// The audit class of a statement's class: the two scales match one to one.
#pragma once

#include "records/request_options.hpp"
#include "sql_text/statement_class.hpp"

namespace pelmar {

inline AuditClass audit_class_of(StatementClass statement_class) {
  switch (statement_class) {
    case StatementClass::read: return AuditClass::read;
    case StatementClass::write: return AuditClass::write;
    case StatementClass::delete_: return AuditClass::delete_;
    case StatementClass::ddl: return AuditClass::ddl;
    case StatementClass::tx: return AuditClass::tx;
  }
  return AuditClass::ddl;
}

}  // namespace pelmar

'''A PackageKit stand-in for tests (a python-dbusmock template).

Each transaction runs one method, as PackageKit's do, and reports through signals after the
method has returned: Package for each id found, ErrorCode, Finished, Destroy; its Percentage
through PropertiesChanged.

Parameters (JSON):
  packages     {name: folder}: the packages Resolve finds; installing one makes its folder (an
               empty folder text installs nothing)
  install      "succeed" (the default), "fail", "hang" (waits for Cancel) or "refuse" (the
               method call itself fails)
  percentages  the Percentage values an installation reports, in order
  error        [code, details] that a failing installation reports
  log          a file that receives one line per call: "<transaction> <method> <arguments>"
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.PackageKit'
MAIN_OBJ = '/org/freedesktop/PackageKit'
MAIN_IFACE = 'org.freedesktop.PackageKit'
SYSTEM_BUS = True

TRANSACTION_IFACE = 'org.freedesktop.PackageKit.Transaction'
EXIT_SUCCESS = 1
EXIT_FAILED = 2
EXIT_CANCELLED = 3
ERROR_TRANSACTION_CANCELLED = 17
INFO_AVAILABLE = 2


def load(mock, parameters):
    mock.pk_parameters = parameters
    mock.pk_count = 0
    mock.AddProperties(MAIN_IFACE, {
        'VersionMajor': dbus.UInt32(1),
        'VersionMinor': dbus.UInt32(2),
        'VersionMicro': dbus.UInt32(6),
    })


def _log(parameters, line):
    path = parameters.get('log')
    if path:
        with open(path, 'a', encoding='UTF-8') as log:
            log.write(line + '\n')


def _finish(transaction, exit_code):
    transaction.EmitSignal(TRANSACTION_IFACE, 'Finished', 'uu', [dbus.UInt32(exit_code), dbus.UInt32(0)])
    transaction.EmitSignal(TRANSACTION_IFACE, 'Destroy', '', [])


def _begin(transaction, role):
    if transaction.pk_role:
        raise dbus.exceptions.DBusException('The transaction already runs ' + transaction.pk_role,
                                            name='org.freedesktop.PackageKit.Transaction.RoleAlreadySet')
    transaction.pk_role = role


def _resolve(transaction, filters, names):
    _begin(transaction, 'Resolve')
    parameters = transaction.pk_parameters
    _log(parameters, f'{transaction.pk_name} Resolve {int(filters)} {",".join(names)}')
    known = parameters.get('packages', {})

    def report():
        for name in names:
            if name in known:
                transaction.EmitSignal(TRANSACTION_IFACE, 'Package', 'uss',
                                       [dbus.UInt32(INFO_AVAILABLE), f'{name};0.8-5;all;debian', 'model'])
        _finish(transaction, EXIT_SUCCESS)
        return False

    GLib.idle_add(report)


def _install(transaction, flags, ids):
    _begin(transaction, 'InstallPackages')
    parameters = transaction.pk_parameters
    _log(parameters, f'{transaction.pk_name} InstallPackages {int(flags)} {",".join(ids)}')
    steps = [int(p) for p in parameters.get('percentages', [])]
    mode = parameters.get('install', 'succeed')
    if mode == 'refuse':
        raise dbus.exceptions.DBusException('The package id is not valid',
                                            name='org.freedesktop.PackageKit.Transaction.PackageIdInvalid')

    def report():
        for percentage in steps:
            transaction.UpdateProperties(TRANSACTION_IFACE, {'Percentage': dbus.UInt32(percentage)})
        if mode == 'hang':
            return False
        if mode == 'fail':
            code, details = parameters.get('error', [0, 'failed'])
            transaction.EmitSignal(TRANSACTION_IFACE, 'ErrorCode', 'us', [dbus.UInt32(code), details])
            _finish(transaction, EXIT_FAILED)
            return False
        for package_id in ids:
            folder = parameters.get('packages', {}).get(package_id.split(';')[0])
            if folder and not os.path.lexists(folder):
                # The package's model arrives whole: a link to a model that is there.
                os.makedirs(os.path.dirname(folder), exist_ok=True)
                os.symlink(parameters['model'], folder)
        _finish(transaction, EXIT_SUCCESS)
        return False

    GLib.idle_add(report)


def _cancel(transaction):
    _log(transaction.pk_parameters, f'{transaction.pk_name} Cancel')
    if transaction.pk_role:
        transaction.EmitSignal(TRANSACTION_IFACE, 'ErrorCode', 'us',
                               [dbus.UInt32(ERROR_TRANSACTION_CANCELLED), 'The task was stopped successfully'])
        _finish(transaction, EXIT_CANCELLED)


def _set_hints(transaction, hints):
    _log(transaction.pk_parameters, f'{transaction.pk_name} SetHints {",".join(hints)}')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def CreateTransaction(self):
    self.pk_count += 1
    name = f'{self.pk_count}_mock'
    path = '/' + name
    self.AddObject(path, TRANSACTION_IFACE, {
        'Percentage': dbus.UInt32(101),
        'AllowCancel': dbus.Boolean(True),
        'Role': dbus.UInt32(0),
    }, [])
    transaction = mockobject.objects[path]
    transaction.pk_parameters = self.pk_parameters
    transaction.pk_name = name
    transaction.pk_role = None
    transaction.AddMethods(TRANSACTION_IFACE, [
        ('Resolve', 'tas', '', _resolve),
        ('InstallPackages', 'tas', '', _install),
        ('Cancel', '', '', _cancel),
        ('SetHints', 'as', '', _set_hints),
    ])
    return dbus.ObjectPath(path)

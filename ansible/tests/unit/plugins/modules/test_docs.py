# -*- coding: utf-8 -*-
# Each module's argument_spec against its DOCUMENTATION, as validate-modules holds them: the
# same options with the same type, elements, default, choices, aliases and required; and its
# EXAMPLES and RETURN as Ansible reads them. The argument spec itself passes Ansible's own
# validator.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import unittest

import kxtest  # noqa: F401 pylint: disable=unused-import

from ansible_collections.kxiscsi.storage.plugins.modules import info, volume

try:
    import yaml
except ImportError:
    yaml = None

MODULES = (('volume', volume), ('info', info))


def spec_view(spec):
    """An option of an argument spec as DOCUMENTATION states it (str is the default type)."""
    view = dict(type=spec.get('type', 'str'), required=bool(spec.get('required', False)))
    for key in ('default', 'choices', 'elements'):
        if spec.get(key) is not None:
            view[key] = spec[key]
    view['aliases'] = sorted(spec.get('aliases') or [])
    return view


def doc_view(doc):
    view = dict(type=doc.get('type', 'str'), required=bool(doc.get('required', False)))
    for key in ('default', 'choices', 'elements'):
        if doc.get(key) is not None:
            view[key] = doc[key]
    view['aliases'] = sorted(doc.get('aliases') or [])
    return view


@unittest.skipIf(yaml is None, 'PyYAML is not installed for this Python')
class DocumentationTest(kxtest.TableTest):

    def test_options_match_the_argument_spec(self):
        for name, module in MODULES:
            with kxtest._Row(self, name):
                documented = yaml.safe_load(module.DOCUMENTATION)
                self.assertEqual(documented['module'], name)
                options = documented['options']
                self.assertEqual(sorted(options), sorted(module.ARGUMENT_SPEC))
                for option, spec in module.ARGUMENT_SPEC.items():
                    self.assertEqual(doc_view(options[option]), spec_view(spec), option)
                    self.assertTrue(options[option].get('description'), option + ' has no description')
                    if spec.get('required'):
                        self.assertNotIn('default', spec, option + ' is required and has a default')

    def test_secrets_are_no_log_and_only_secrets_are(self):
        for name, module in MODULES:
            with kxtest._Row(self, name):
                hidden = sorted(option for option, spec in module.ARGUMENT_SPEC.items() if spec.get('no_log'))
                passwords = sorted(option for option in module.ARGUMENT_SPEC if 'password' in option)
                self.assertEqual(hidden, passwords)

    def test_check_mode_as_documented(self):
        for name, module in MODULES:
            with kxtest._Row(self, name):
                attributes = yaml.safe_load(module.DOCUMENTATION)['attributes']
                self.assertEqual(attributes['check_mode']['support'], 'full')
                self.assertTrue(module.MODULE_KWARGS['supports_check_mode'])

    def test_examples_use_documented_options_only(self):
        for name, module in MODULES:
            with kxtest._Row(self, name):
                options = yaml.safe_load(module.DOCUMENTATION)['options']
                known = set(options)
                for doc in options.values():
                    known.update(doc.get('aliases') or [])
                tasks = yaml.safe_load(module.EXAMPLES)
                fqcn = 'kxiscsi.storage.' + name
                used = [task for task in tasks if fqcn in task]
                self.assertTrue(used, 'no example of ' + fqcn)
                for task in used:
                    self.assertTrue(task.get('name'), 'an example without a name')
                    given = set(task[fqcn] or {})
                    self.assertEqual(given - known, set(), task['name'])
                    for option, doc in options.items():
                        if doc.get('required'):
                            self.assertIn(option, given, task['name'])

    def test_return_values_are_documented_as_ansible_reads_them(self):
        for name, module in MODULES:
            with kxtest._Row(self, name):
                returned = yaml.safe_load(module.RETURN)
                self.assertTrue(returned)
                for key, doc in returned.items():
                    for field in ('description', 'returned', 'type'):
                        self.assertIn(field, doc, '%s has no %s' % (key, field))
                    if doc['type'] == 'list':
                        self.assertIn('elements', doc, key)


@unittest.skipIf(yaml is None, 'PyYAML is not installed for this Python')
class RuntimeMetadataTest(unittest.TestCase):
    """meta/runtime.yml as ansible-test's runtime-metadata test reads it: the ansible-core it asks
    for, and an action group of modules that exist."""

    def test_runtime(self):
        with open(os.path.join(kxtest.COLLECTION, 'meta', 'runtime.yml')) as f:
            runtime = yaml.safe_load(f)
        self.assertEqual(sorted(runtime), ['action_groups', 'requires_ansible'])
        self.assertEqual(runtime['requires_ansible'], '>=2.14.0')
        modules = sorted(name[:-3] for name in os.listdir(os.path.join(kxtest.COLLECTION, 'plugins', 'modules'))
                         if name.endswith('.py'))
        self.assertEqual(sorted(runtime['action_groups']['kxiscsi']), modules)


class ArgumentSpecTest(unittest.TestCase):

    def test_ansible_validates_the_spec(self):
        try:
            from ansible.module_utils.common.arg_spec import ModuleArgumentSpecValidator
        except ImportError:
            raise unittest.SkipTest('this ansible-core has no ModuleArgumentSpecValidator')
        cases = [
            (volume, dict(portal='192.0.2.10', iqn='iqn.x'), dict(state='attached', target='iqn.x', all_portals=False)),
            (info, {}, dict(target=None)),
        ]
        for module, given, expect in cases:
            kwargs = dict(module.MODULE_KWARGS)
            spec = kwargs.pop('argument_spec')
            kwargs.pop('supports_check_mode')
            result = ModuleArgumentSpecValidator(spec, **kwargs).validate(given)
            self.assertEqual(result.error_messages, [])
            for key, value in expect.items():
                self.assertEqual(result.validated_parameters[key], value)


if __name__ == '__main__':
    unittest.main()
